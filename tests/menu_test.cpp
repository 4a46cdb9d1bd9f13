// The preset menu and its dialogs end to end: keys typed at a pseudo-terminal
// that is the program's controlling terminal, answers on standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e_harness.h"
#include "screens.h"

namespace {

Outcome runMenu(const std::string& settings, const std::string& input, const std::vector<std::string>& keys) {
  Session session;
  session.Settings = settings;
  session.Input = input;
  session.WithTerminal = true;
  session.Keys = keys;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_TRUE(outcome.TerminalRestored);
  return outcome;
}

// Presets whose caps tell apart the sheet of one row, 20 days and a fee of
// 9,000, which the daily cap decides under each.
const Preset PresetA = {"A", 400, 10000};
const Preset PresetB = {"B", 100, 2000};
const Entry Row = {20, 9000, DecidedBy::DailyCap};

const std::string ThreeFile = "# LAST_ACTIVE:B\nA,1,2\nB,3,4\nB,5,6\n";
const std::vector<Shown> Three = {{"A", "1", "2"}, {"B", "3", "4"}, {"B", "5", "6"}};

// ---- Moving and leaving ---------------------------------------------------------------

TEST(Menu, CursorStartsOnTheFirstActivePresetAndStopsAtTheEnds) {
  // An untidy file: only a save would tidy it.
  const std::string file = "# note\n# LAST_ACTIVE:B\nA,1,2\nB,3,4\n B ,5,6\n";
  Outcome outcome = runMenu(file, "p\nq\n", {Up, Up, Down, Down, Down, Esc});
  const std::string start = mainScreen({"B", "3", "4"});
  EXPECT_SCREENS(outcome.Output, start + menu(Three, 1, "B") + menu(Three, 0, "B") + menu(Three, 0, "B") +
                                     menu(Three, 1, "B") + menu(Three, 2, "B") + menu(Three, 2, "B") + start);
  EXPECT_EQ(outcome.Settings, file);
}

TEST(Menu, KeysTypedAheadAreKept) {
  // Two Downs in one burst: the second is read after the first redraw.
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\nB,3,4\nB,5,6\n";
  Outcome outcome = runMenu(file, "p\nq\n", {Down + Down, Esc});
  const std::string start = mainScreen({"A", "1", "2"});
  EXPECT_SCREENS(outcome.Output,
                 start + menu(Three, 0, "A") + menu(Three, 1, "A") + menu(Three, 2, "A") + start);
}

TEST(Menu, QuitKeysAndOtherKeysOnlyRedrawOrLeave) {
  // q and Q leave; a digit beyond the count, 0, unknown keys, extended keys
  // other than Up and Down (their second codes 81 and 83 are those of Q and
  // S) and a character beyond ASCII only redraw; Alt-1 leaves and applies
  // nothing.
  const std::vector<std::string> keys = {"q",
                                         "5",
                                         "0",
                                         "x",
                                         "\x1b[6~",
                                         "\x1b[3~",
                                         "\x1b[D",
                                         "\x1bOP",
                                         "\x1b[[A",
                                         "\xe3\x81\x82",
                                         "Q",
                                         "\x1b"
                                         "1"};
  Outcome outcome = runMenu(ThreeFile, "p\np\np\nq\n", keys);
  const std::string start = mainScreen({"B", "3", "4"});
  std::string expected = start + menu(Three, 1, "B") + start;
  for (int i = 0; i < 10; ++i) {
    expected += menu(Three, 1, "B");
  }
  expected += start + menu(Three, 1, "B") + start;
  EXPECT_SCREENS(outcome.Output, expected);
  EXPECT_EQ(outcome.Settings, ThreeFile);
}

TEST(Menu, ALongSequenceIsOneKeyThatDoesNothingAndCtrlSpaceSwallowsNoKey) {
  // ESC [, 100 digits and A: not Up, and no digit of it applies a preset
  // (an untidy file shows any save). Then Ctrl-Space (NUL) and q: q leaves.
  const std::string file = "# note\n" + ThreeFile;
  Outcome outcome =
      runMenu(file, "p\nq\n", {"\x1b[" + std::string(100, '1') + "A", std::string(1, '\0'), "q"});
  const std::string start = mainScreen({"B", "3", "4"});
  EXPECT_SCREENS(outcome.Output,
                 start + menu(Three, 1, "B") + menu(Three, 1, "B") + menu(Three, 1, "B") + start);
  EXPECT_EQ(outcome.Settings, file);
}

TEST(Menu, AControlStringIsOneKeyThatOnlyRedraws) {
  // An OSC, a DCS and an APC string, each pasted with Down after it: the
  // string only redraws (it is no Esc that leaves), Down moves, and Enter
  // applies the second preset.
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\nB,3,4\n";
  const std::vector<Shown> two = {{"A", "1", "2"}, {"B", "3", "4"}};
  for (const std::string& controlString :
       {std::string("\x1b]0;PWNED\x07"), std::string("\x1bP1$r0m\x1b\\"), std::string("\x1b_apc;q\x1b\\")}) {
    SCOPED_TRACE(testing::PrintToString(controlString));
    Outcome outcome = runMenu(file, "p\nq\n", {controlString + Down, Enter});
    EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}) + menu(two, 0, "A") + menu(two, 0, "A") +
                                       menu(two, 1, "A") + mainScreen({"B", "3", "4"}));
    EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:B\nA,1,2\nB,3,4\n");
  }
}

TEST(Menu, NoControllingTerminalLeavesTheMenuAsEsc) {
  Session session;
  session.Settings = ThreeFile;
  session.Input = "p\nq\n";
  Outcome outcome = runSession(session);
  const std::string start = mainScreen({"B", "3", "4"});
  EXPECT_SCREENS(outcome.Output, start + menu(Three, 1, "B") + start);
  EXPECT_EQ(outcome.ExitStatus, 0);
  EXPECT_EQ(outcome.Settings, ThreeFile);
}

// ---- Applying --------------------------------------------------------------------------

TEST(Menu, EnterAppliesTheCursorsPresetSavesAndRecomputes) {
  const std::string file = presetLine(PresetA) + presetLine(PresetB);
  const std::vector<Shown> two = {shown(PresetA), shown(PresetB)};
  Outcome outcome = runMenu(file, "20\n9000\np\nq\n", {Down, Enter});
  EXPECT_SCREENS(outcome.Output, mainScreen(shown(PresetA)) + FeePrompt +
                                     mainScreen(shown(PresetA), table({Row}, PresetA), 2) +
                                     menu(two, 0, "A") + menu(two, 1, "A") +
                                     mainScreen(shown(PresetB), table({Row}, PresetB), 2));
  EXPECT_EQ(outcome.Settings, savedFile({PresetA, PresetB}, "B"));
}

TEST(Menu, DigitsApplyTheFirstNineAndTheCursorReachesTheRest) {
  std::string file = "# LAST_ACTIVE:P1\n";
  std::vector<Shown> items;
  for (int i = 1; i <= 11; ++i) {
    file += "P" + std::to_string(i) + "," + std::to_string(i) + ",1000\n";
    items.push_back({"P" + std::to_string(i), std::to_string(i), "1,000"});
  }
  std::vector<std::string> keys = {"9"};
  for (int i = 0; i < 10; ++i) {
    keys.push_back(Down);  // the tenth Down stays on [11]
  }
  keys.push_back(Up);
  keys.push_back(Enter);
  Outcome outcome = runMenu(file, "p\np\nq\n", keys);
  std::string visits =
      mainScreen({"P1", "1", "1,000"}) + menu(items, 0, "P1") + mainScreen({"P9", "9", "1,000"});
  visits += menu(items, 8, "P9") + menu(items, 9, "P9");
  for (int i = 0; i < 9; ++i) {
    visits += menu(items, 10, "P9");
  }
  visits += menu(items, 9, "P9") + mainScreen({"P10", "10", "1,000"});
  EXPECT_SCREENS(outcome.Output, visits);
  // Typed out: the line of a two-digit number, as the builder should make it.
  EXPECT_NE(outcome.Output.find("  [10]  P10                  (日額:10 / 月額:1,000)\n"), std::string::npos);
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:P10\n" + file.substr(file.find('\n') + 1));
}

TEST(Menu, ApplyingTheActivePresetStillSaves) {
  Outcome outcome = runMenu("# tidy me\nA,1,2\n", "p\nq\n", {"1"});
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\n");
}

// ---- Adding ----------------------------------------------------------------------------

TEST(Add, AddsAtTheEndAndPutsTheCursorThereWhateverHappened) {
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\nB,3,4\n";
  // Added (daily 0, monthly 1), cancelled by white space, refused caps
  // (monthly 0; a word for the daily cap still asks the monthly one), a name
  // that the file cannot carry (no caps asked), then a name that another
  // preset bears (refused the same way).
  const std::string input =
      "p\n"
      "新規,0,x\n"  // refused name: comma
      "\n"          // the pause
      "新規\n0\n1\n"
      "\u3000 \n"
      "C\nabc\n5\n\n"
      "D\n5\n0\n\n"
      "#x\n\n"
      " A \n\n"
      "q\n";
  // Keys: the cursor is moved up first to show that a puts it back.
  Outcome outcome = runMenu(file, input, {"a", Up, "A", "a", "a", "a", "a", "a", Esc});
  std::vector<Shown> two = {{"A", "1", "2"}, {"B", "3", "4"}};
  std::vector<Shown> withNew = two;
  withNew.push_back({"新規", "0", "1"});
  std::string want = mainScreen({"A", "1", "2"}) + menu(two, 0, "A");
  want += AddHead + BadName + Pause + menu(two, 1, "A");                // a: refused name, cursor to the last
  want += menu(two, 0, "A");                                            // Up
  want += AddHead + AddCaps + menu(withNew, 2, "A");                    // A: added
  want += AddHead + menu(withNew, 2, "A");                              // a: cancelled
  want += AddHead + AddCaps + BadCaps + Pause + menu(withNew, 2, "A");  // a: word for the daily cap
  want += AddHead + AddCaps + BadCaps + Pause + menu(withNew, 2, "A");  // a: monthly 0
  want += AddHead + BadName + Pause + menu(withNew, 2, "A");            // a: leading #
  want += AddHead + TakenName + Pause + menu(withNew, 2, "A");          // a: A again
  want += mainScreen({"A", "1", "2"});
  EXPECT_SCREENS(outcome.Output, want);
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\nB,3,4\n新規,0,1\n");
}

// ---- Editing ---------------------------------------------------------------------------

TEST(Edit, RenamingTheActivePresetKeepsItActive) {
  // The new name is the active one: in the banner, with the "*", in the
  // file; and the new caps are in force.
  const Preset other = {"B", 3, 4};
  const Preset renamed = {"Z", PresetB.Daily, PresetB.Monthly};
  const std::string file = savedFile({PresetA, other});
  Outcome outcome = runMenu(
      file,
      "20\n9000\np\nZ\n" + std::to_string(renamed.Daily) + "\n" + std::to_string(renamed.Monthly) + "\nq\n",
      {"e", Esc});
  std::vector<Shown> before = {shown(PresetA), shown(other)};
  std::vector<Shown> after = {shown(renamed), shown(other)};
  EXPECT_SCREENS(outcome.Output, mainScreen(shown(PresetA)) + FeePrompt +
                                     mainScreen(shown(PresetA), table({Row}, PresetA), 2) +
                                     menu(before, 0, "A") + editHead("A") + editCaps(PresetA) +
                                     menu(after, 0, "Z") +
                                     mainScreen(shown(renamed), table({Row}, renamed), 2));
  EXPECT_EQ(outcome.Settings, savedFile({renamed, other}));
}

TEST(Edit, ANameThatAnotherPresetBearsIsRefusedAndItsOwnNameIsKept) {
  // B renamed to A: refused right after the answer, the caps still asked
  // and taken. Then B keeps its own name, given again with white space.
  const Preset edited = {"B", 200, PresetB.Monthly};
  const std::string file = savedFile({PresetA, PresetB});
  Outcome outcome = runMenu(file, "20\n9000\np\nA\n" + std::to_string(edited.Daily) + "\n\n B \n\n\nq\n",
                            {Down, "E", "e", Esc});
  std::vector<Shown> before = {shown(PresetA), shown(PresetB)};
  std::vector<Shown> after = {shown(PresetA), shown(edited)};
  const std::string start = mainScreen(shown(PresetA), table({Row}, PresetA), 2);
  EXPECT_SCREENS(outcome.Output, mainScreen(shown(PresetA)) + FeePrompt + start + menu(before, 0, "A") +
                                     menu(before, 1, "A") + editHead("B") + TakenName + editCaps(PresetB) +
                                     menu(after, 1, "A") + editHead("B") + editCaps(edited) +
                                     menu(after, 1, "A") + start);
  EXPECT_EQ(outcome.Settings, savedFile({PresetA, edited}));
}

TEST(Edit, BadValuesAreIgnoredAndEmptyAnswersStillSave) {
  // A refused name keeps the old one and the caps are still asked; a
  // negative daily cap and a monthly cap of 0 are ignored; three empty
  // answers change nothing but the file is written (tidied).
  const std::string file = "# x\nA,1,2\n";
  Outcome outcome = runMenu(file, "p\na,b\n-1\n0\n\n\n\nq\n", {"e", "e", Esc});
  std::vector<Shown> items = {{"A", "1", "2"}};
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}) + menu(items, 0, "A") + editHead("A") + BadName +
                                     editCaps("1", "2") + menu(items, 0, "A") + editHead("A") +
                                     editCaps("1", "2") + menu(items, 0, "A") + mainScreen({"A", "1", "2"}));
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\n");
}

TEST(Edit, TheSmallestCapsAreTaken) {
  // A daily cap of 0 and a monthly cap of 1, the least the dialog takes.
  const std::string file = "# LAST_ACTIVE:A\nA,5,6\n";
  Outcome outcome = runMenu(file, "p\n\n0\n1\nq\n", {"e", Esc});
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "5", "6"}) + menu({{"A", "5", "6"}}, 0, "A") +
                                     editHead("A") + editCaps("5", "6") + menu({{"A", "0", "1"}}, 0, "A") +
                                     mainScreen({"A", "0", "1"}));
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:A\nA,0,1\n");
}

// ---- Deleting --------------------------------------------------------------------------

TEST(Delete, DecliningKeepsEverythingAndYesDeletes) {
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\nB,3,4\nC,5,6\n";
  // Declined with n, an empty answer, yes and a full-width y; then B (the
  // cursor's) deleted with " Y ", the cursor staying on the place, now C;
  // then C, the last, deleted: the cursor moves to the new last.
  Outcome outcome = runMenu(file, "p\nn\n\nyes\nｙ\n Y \ny\nq\n", {Down, "d", "d", "d", "d", "D", "d", Esc});
  std::vector<Shown> three = {{"A", "1", "2"}, {"B", "3", "4"}, {"C", "5", "6"}};
  std::vector<Shown> two = {{"A", "1", "2"}, {"C", "5", "6"}};
  std::vector<Shown> one = {{"A", "1", "2"}};
  std::string expected = mainScreen({"A", "1", "2"}) + menu(three, 0, "A") + menu(three, 1, "A");
  for (int i = 0; i < 4; ++i) {
    expected += deleteQuestion("B") + menu(three, 1, "A");
  }
  expected += deleteQuestion("B") + menu(two, 1, "A");
  expected += deleteQuestion("C") + menu(one, 0, "A");
  expected += mainScreen({"A", "1", "2"});
  EXPECT_SCREENS(outcome.Output, expected);
  EXPECT_EQ(outcome.Settings, "# LAST_ACTIVE:A\nA,1,2\n");
}

TEST(Delete, DeletingTheActivePresetMakesTheFirstActiveAndRecomputes) {
  // Two presets bear the active name; deleting either makes the first of
  // the list active.
  const Preset first = {"A", PresetB.Daily, PresetB.Monthly};
  const Preset active = {"B", PresetA.Daily, PresetA.Monthly};
  const std::string file = savedFile({first, active, active}, "B");
  Outcome outcome = runMenu(file, "20\n9000\np\ny\nq\n", {"d", Esc});
  std::vector<Shown> before = {shown(first), shown(active), shown(active)};
  std::vector<Shown> after = {shown(first), shown(active)};
  EXPECT_SCREENS(outcome.Output, mainScreen(shown(active)) + FeePrompt +
                                     mainScreen(shown(active), table({Row}, active), 2) +
                                     menu(before, 1, "B") + deleteQuestion("B") + menu(after, 1, "A") +
                                     mainScreen(shown(first), table({Row}, first), 2));
  EXPECT_EQ(outcome.Settings, savedFile({first, active}));
}

TEST(Delete, TheOnlyPresetIsRefusedAndThePauseTakesOneLine) {
  // The pause reads the next line of standard input and nothing more: the
  // line after it is still the next answer.
  const std::string file = "A,1,2\n";
  Outcome outcome = runMenu(file, "p\npaused\nq\n", {Up, Down, "d", Esc});
  std::vector<Shown> one = {{"A", "1", "2"}};
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}) + menu(one, 0, "A") + menu(one, 0, "A") +
                                     menu(one, 0, "A") + OnlyPreset + Pause + menu(one, 0, "A") +
                                     mainScreen({"A", "1", "2"}));
  EXPECT_EQ(outcome.Settings, file);
}

// ---- A save that did not reach the file ------------------------------------------------

TEST(SaveFailure, ARefusedSaveIsToldOnEveryScreenAfterIt) {
  // A read-only file, and one that cannot be read (its presets are unknown,
  // so the default preset serves and no save may write over it, not even
  // the default preset's at start-up). Applying a preset saves: refused.
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\nB,3,4\n";
  const std::vector<Shown> two = {{"A", "1", "2"}, {"B", "3", "4"}};
  const std::vector<Shown> fallback = {DefaultShown};
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "read-only file" : "unreadable file");
    Session session;
    session.Settings = file;
    session.ReadOnlySettings = readable;
    session.SettingsMode = readable ? 0444 : 0200;
    session.Unprivileged = true;
    session.Input = "p\np\nq\n";
    session.WithTerminal = true;
    session.Keys = {Down, Enter, Esc};
    Outcome outcome = runSession(session);
    ASSERT_FALSE(outcome.TimedOut);
    if (readable) {
      EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}) + menu(two, 0, "A") + menu(two, 1, "A") +
                                         withSaveFailed(mainScreen({"B", "3", "4"})) +
                                         withSaveFailed(menu(two, 1, "B")) +
                                         withSaveFailed(mainScreen({"B", "3", "4"})));
    } else {
      EXPECT_SCREENS(outcome.Output, DefaultMessage + withSaveFailed(mainScreen(DefaultShown)) +
                                         withSaveFailed(menu(fallback, 0, DefaultName)) +
                                         withSaveFailed(menu(fallback, 0, DefaultName)) +
                                         withSaveFailed(mainScreen(DefaultShown)) +
                                         withSaveFailed(menu(fallback, 0, DefaultName)) +
                                         withSaveFailed(mainScreen(DefaultShown)));
    }
    EXPECT_EQ(outcome.Settings, file);
  }
}

TEST(SaveFailure, TheLineGoesWithTheFirstSaveThatReachesTheFile) {
  // Files may grow to 40 bytes: adding a preset makes the file too long and
  // its save fails; deleting it again makes a save that succeeds.
  const std::string file = "# LAST_ACTIVE:A\nA,1,2\n";
  Session session;
  session.Settings = file;
  session.FileSizeLimit = 40;
  session.Input = "p\nLong name\n300\n4000\ny\nq\n";
  session.WithTerminal = true;
  session.Keys = {"a", "d", Esc};
  Outcome outcome = runSession(session);
  ASSERT_FALSE(outcome.TimedOut);
  const std::vector<Shown> one = {{"A", "1", "2"}};
  const std::vector<Shown> two = {{"A", "1", "2"}, {"Long name", "300", "4,000"}};
  EXPECT_SCREENS(outcome.Output, mainScreen({"A", "1", "2"}) + menu(one, 0, "A") + AddHead + AddCaps +
                                     withSaveFailed(menu(two, 1, "A")) + deleteQuestion("Long name") +
                                     menu(one, 0, "A") + mainScreen({"A", "1", "2"}));
  EXPECT_EQ(outcome.Settings, file);
}

// ---- Names that would command the terminal -------------------------------------------

// Names from the settings file that a terminal would act on, and how every
// screen draws them.
struct HostileName {
  std::string Name;
  std::string Drawn;
};
const std::string Replacement = "\uFFFD";
const HostileName HostileNames[] = {
    // Writes the clipboard (OSC 52).
    {"X\x1b]52;c;ZWNobyBwd25lZA==\x07", "X" + Replacement + "]52;c;ZWNobyBwd25lZA==" + Replacement},
    // Draws over the line from its start.
    {"B\rFAKE", "B" + Replacement + "FAKE"},
    // Makes the terminal answer on standard input (a cursor report).
    {"\x1b[6n", Replacement + "[6n"},
    // The same as an 8-bit terminal reads it: a lone byte 0x9B is CSI. Each
    // ill-formed part is one replacement, and the padding counts it as one.
    {"\x9b"
     "6n\xE3\x81",
     Replacement + "6n" + Replacement},
    // Would draw the rest of the row right to left (the caps read
    // backwards) in a terminal that lays out bidirectional text, or break
    // the row; each is one replacement, padded as one.
    {"料金\u202E0003\u202C", "料金" + Replacement + "0003" + Replacement},
    {"x\u2066y\u2069z\u2028w\u200F",
     "x" + Replacement + "y" + Replacement + "z" + Replacement + "w" + Replacement},
};

TEST(HostileNames, AreDrawnWithReplacementsOnEveryScreenAndKeptInTheFile) {
  // The banner, the menu, the edit dialog (its heading and prompt) and the
  // delete question; the edit saves, and the file stays byte for byte.
  for (const HostileName& hostile : HostileNames) {
    SCOPED_TRACE(hostile.Drawn);
    const std::string file = "# LAST_ACTIVE:" + hostile.Name + "\n" + hostile.Name + ",1,2\nZ,3,4\n";
    Outcome outcome = runMenu(file, "p\n\n\n\nn\nq\n", {"e", "d", Esc});
    const std::vector<Shown> items = {{hostile.Drawn, "1", "2"}, {"Z", "3", "4"}};
    const std::string start = mainScreen(items[0]);
    const std::string shown = menu(items, 0, hostile.Drawn);
    EXPECT_SCREENS(outcome.Output, start + shown + editHead(hostile.Drawn) + editCaps("1", "2") + shown +
                                       deleteQuestion(hostile.Drawn) + shown + start);
    EXPECT_EQ(outcome.Settings, file);
  }
}

// ---- The terminal -----------------------------------------------------------------------

TEST(Terminal, IsRestoredWhenTheProgramIsKilledWhileWaitingForAKey) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Session session;
    session.Settings = ThreeFile;
    session.Input = "p\nq\n";
    session.WithTerminal = true;
    session.Keys = {Down};
    session.SignalAfterKeys = signal;
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.Signal, signal);
    EXPECT_TRUE(outcome.TerminalRestored) << signal;
    EXPECT_EQ(outcome.Settings, ThreeFile);
  }
}

TEST(Terminal, IsRestoredWhenStandardOutputIsClosedWhileTheMenuWaits) {
  // As with `| head -c 1`: the next screen goes nowhere, and the program ends
  // by SIGPIPE or, where SIGPIPE is ignored, on the failed write.
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE");
    Session session;
    session.Settings = ThreeFile;
    session.Input = "p\nq\n";
    session.WithTerminal = true;
    session.Keys = {Down, "x"};
    session.CloseOutputBeforeLastKey = true;
    session.IgnoreSigpipe = ignored;
    Outcome outcome = runSession(session);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.Signal, ignored ? 0 : SIGPIPE);
    EXPECT_EQ(outcome.ExitStatus, ignored ? 1 : -1);
    EXPECT_TRUE(outcome.TerminalRestored);
    EXPECT_EQ(outcome.Settings, ThreeFile);
  }
}

TEST(Terminal, AHangUpEndsTheProgram) {
  Session session;
  session.Settings = ThreeFile;
  session.Input = "p\nq\n";
  session.WithTerminal = true;
  session.HangUpAfterKeys = true;
  Outcome outcome = runSession(session);
  EXPECT_FALSE(outcome.TimedOut);
  EXPECT_EQ(outcome.Settings, ThreeFile);
}

}  // namespace
