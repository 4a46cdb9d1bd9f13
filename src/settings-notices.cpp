#include "settings-notices.h"

#include <cstddef>
#include <string>

#include "settings-file.h"

namespace {

const char* const SaveFailedLine = " ※ 設定を保存できませんでした。変更は終了すると失われます。\n";

std::string tooLongNotice() {
  static_assert(LongestSettingsFile % (1 << 20) == 0, "told in MiB");
  return " ※ 設定.txt は " + std::to_string(LongestSettingsFile >> 20) +
         " MiB を超えているため読めませんでした。\n";
}

// The count of unread lines and the numbers of the first three.
std::string unreadLinesNotice(std::uint64_t count, const std::vector<std::uint64_t>& first) {
  std::string text = " ※ 設定.txt の ";
  for (std::size_t i = 0; i < first.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(first[i]);
  }
  text += " 行目";
  if (count > first.size()) {
    text += "ほか " + std::to_string(count - first.size()) + " 行";
  }
  return text + "を読めませんでした。\n";
}

}  // namespace

std::string saveFailureLines(const SettingsNews& news) {
  if (!news.LastSave) {
    return {};
  }
  // No default: a new way for a save to end is given its lines here.
  switch (*news.LastSave) {
    case Saved::Lasting:
      return {};
    case Saved::Unsure:  // the change may not outlast a crash
    case Saved::Failed:
      return SaveFailedLine;
    case Saved::InUse:
      return std::string(SaveFailedLine) +
             " ※ 設定.txt を他のプログラムが開いているため書き込めませんでした。\n";
  }
  return {};
}

std::string settingsNewsLines(const SettingsNews& news) {
  std::string lines = saveFailureLines(news);
  if (news.TooLong) {
    lines += tooLongNotice();
  }
  if (news.UnreadCount > 0) {
    lines += unreadLinesNotice(news.UnreadCount, news.FirstUnread);
  }
  if (!news.CopyName.empty()) {
    lines += " ※ 書き換える前の設定.txt を " + news.CopyName + " として残しました。\n";
  }
  return lines;
}
