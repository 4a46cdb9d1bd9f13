# The names of the copies of 設定.txt that a save keeps, as keptCopyName in
# src/files.h makes them (設定_バックアップ_20261217-093005.txt, then -2, -3,
# ... within one second), for the shell tests, which source this file: a
# glob, an extended regular expression of a whole name, and of its time.
KeptCopyPrefix='設定_バックアップ_'
KeptCopyTime='[0-9]{8}-[0-9]{6}'
KeptCopyGlob="${KeptCopyPrefix}*.txt"
KeptCopyPattern="${KeptCopyPrefix}${KeptCopyTime}(-[0-9]+)?\\.txt"
