// The one save policy (saveFile) run on the simulated file system: copies of
// the program that load the settings file, add their presets and save them,
// interleaved at every primitive call by a deterministic scheduler, stopped
// (killed, or the power lost) at every call of a save, and failed at every
// call in every way the call can fail, from ordinary and odd starting states.
// After each run the promises of a save are checked: what was told as saved
// is in the file or a kept copy, what was not kept was told, a hand edit made
// before a save's last look is kept, the file is always a whole content
// (whole lines that some copy or the user wrote), a kept copy or a second name
// is never written through, the permission bits and links stay.
//
// Each copy runs on a thread of its own, but only the one that holds the
// baton runs, and the scheduler alone passes it on: a run is the same every
// time. A switch while the running copy could go on counts against the bound
// of the enumeration; one because it waits for a lock (sleeps) or ends does
// not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files-platform.h"
#include "files.h"
#include "settings-file.h"
#include "sheet.h"
#include "simulated_files.h"

namespace {

constexpr std::uint32_t Root = 0;
constexpr std::uint32_t Ayumi = 1000;  // the user who runs the copies
constexpr std::uint32_t Other = 1001;  // another user of a shared folder

const std::string Home = "/home/ayumi";
const std::string Folder = Home + "/hoiku";
const std::string SettingsPath = Folder + "/設定.txt";
const std::string LockPath = Folder + "/.設定.txt.lock";
const std::string DataFolder = Home + "/data";
const std::string Basic = "# LAST_ACTIVE:基本\n基本,450,11300\n";
// A line that is no preset, so that the file is not what a copy knows.
const std::string Unreadable = "基本,450,11300\n設定、1、2\n";
const std::string ThreePresets =
    "# LAST_ACTIVE:base\nbase,1,2\nsecond-preset-with-a-long-name,3,4\nthird,5,6\n";

// ---- Starting states ----------------------------------------------------------------

// The home folder and the program's folder, with the program in it.
void makeFolder(std::uint32_t owner = Ayumi, std::uint32_t mode = 0755, const std::string& at = Folder) {
  makeNode("/home", NodeKind::Directory, {}, Root, 0755);
  makeNode(Home, NodeKind::Directory, {}, Ayumi, 0755);
  makeNode(at, NodeKind::Directory, {}, owner, mode);
  makeNode(at + "/hoiku-claim", NodeKind::File, "program", Ayumi, 0755);
}

void makeSettings(const std::string& bytes, std::uint32_t owner = Ayumi, std::uint32_t mode = 0644) {
  makeNode(SettingsPath, NodeKind::File, bytes, owner, mode);
}

// A second name of the file at existing (a hard link).
void makeHardLink(const std::string& existing, const std::string& name) {
  const std::optional<std::size_t> file = nodeAt(existing, false);
  const std::optional<std::size_t> directory = nodeAt(pathBeside(name, "."), true);
  const std::string base = name.substr(name.rfind('/') + 1);
  simulation.Nodes[*directory].Entries[base] = *file;
  simulation.Nodes[*directory].FlushedEntries[base] = *file;
}

// The name the first copy kept at the simulated clock's time would have.
std::string takenCopyName() {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 17;
  time.tm_hour = 12;
  time.tm_min = 34;
  time.tm_sec = 56;
  return Folder + "/" + keptCopyName(SettingsFileName, time, 1);
}

struct StartingState {
  std::string Name;
  std::function<void()> Make;
  Saved Expected;  // of one copy's save, nothing failing
  std::string Target = SettingsPath;
  std::uint32_t User = Ayumi;
  bool Shrinks = false;  // the first copy deletes a preset instead of adding one
  // Windows: the semantics, and the other programs in the folder from the
  // start (their Folder is the program's).
  bool Windows = false;
  std::vector<OtherProgram> Others{};
  // The same state without the other programs, where they let go of every
  // file within HeldRetryMs: a save that reaches the file there reaches it
  // here too.
  std::string LetsGoInTime{};
};

const std::vector<StartingState>& startingStates() {
  static const std::vector<StartingState> states = {
      {"an ordinary folder", [] { makeFolder(), makeSettings(Basic); }, Saved::Lasting},
      {"no settings file yet", [] { makeFolder(); }, Saved::Lasting},
      {"an empty settings file", [] { makeFolder(), makeSettings(""); }, Saved::Lasting},
      {"a file with a line the program cannot read", [] { makeFolder(), makeSettings(Unreadable); },
       Saved::Lasting},
      {"the lock file a directory",
       [] { makeFolder(), makeSettings(Basic), makeNode(LockPath, NodeKind::Directory, {}, Ayumi, 0755); },
       Saved::Lasting},
      {"the lock file a FIFO",
       [] { makeFolder(), makeSettings(Basic), makeNode(LockPath, NodeKind::Fifo, {}, Ayumi, 0644); },
       Saved::Lasting},
      {"the lock file a link to a file",
       [] {
         makeFolder(), makeSettings(Basic);
         makeNode(Home + "/other.txt", NodeKind::File, "", Ayumi, 0644);
         makeNode(LockPath, NodeKind::Link, Home + "/other.txt", Ayumi, 0777);
       },
       Saved::Lasting},
      {"the lock file a dangling link",
       [] { makeFolder(), makeSettings(Basic), makeNode(LockPath, NodeKind::Link, "/nowhere", Ayumi, 0777); },
       Saved::Lasting},
      {"the lock file another user's, mode 000, in a sticky shared folder",
       [] {
         makeFolder(Root, 01777), makeSettings(Basic);
         makeNode(LockPath, NodeKind::File, "", Other, 0);
       },
       Saved::Lasting},
      {"the lock file read-only",
       [] { makeFolder(), makeSettings(Basic), makeNode(LockPath, NodeKind::File, "", Ayumi, 0444); },
       Saved::Lasting},
      {"the lock file a directory in a folder that cannot be read (no lock at all)",
       [] {
         makeFolder(Ayumi, 0300), makeSettings(Basic),
             makeNode(LockPath, NodeKind::Directory, {}, Ayumi, 0755);
       },
       Saved::Failed},
      {"a folder that cannot be read (no folder lock, no flush)",
       [] { makeFolder(Ayumi, 0300), makeSettings(Basic); }, Saved::Unsure},
      {"the file a directory",
       [] { makeFolder(), makeNode(SettingsPath, NodeKind::Directory, {}, Ayumi, 0755); }, Saved::Failed},
      {"the file a FIFO", [] { makeFolder(), makeNode(SettingsPath, NodeKind::Fifo, {}, Ayumi, 0644); },
       Saved::Failed},
      {"the file a link to a file in another folder",
       [] {
         makeFolder(), makeNode(DataFolder, NodeKind::Directory, {}, Ayumi, 0755);
         makeNode(DataFolder + "/設定.txt", NodeKind::File, Basic, Ayumi, 0644);
         makeNode(SettingsPath, NodeKind::Link, DataFolder + "/設定.txt", Ayumi, 0777);
       },
       Saved::Lasting, DataFolder + "/設定.txt"},
      {"the file a dangling link",
       [] {
         makeFolder(), makeNode(DataFolder, NodeKind::Directory, {}, Ayumi, 0755);
         makeNode(SettingsPath, NodeKind::Link, DataFolder + "/設定.txt", Ayumi, 0777);
       },
       Saved::Lasting, DataFolder + "/設定.txt"},
      {"the file a link to itself",
       [] { makeFolder(), makeNode(SettingsPath, NodeKind::Link, "設定.txt", Ayumi, 0777); }, Saved::Failed},
      {"the file another user's", [] { makeFolder(), makeSettings(Basic, Other, 0644); }, Saved::Failed},
      {"the file another user's, writable by all, in a sticky shared folder",
       [] { makeFolder(Root, 01777), makeSettings(Basic, Other, 0666); }, Saved::Failed},
      {"the file the sticky folder's owner's, writable by all (rewritten in place)",
       [] { makeFolder(Other, 01777), makeSettings(Basic, Other, 0666); }, Saved::Lasting},
      {"the file read-only", [] { makeFolder(), makeSettings(Basic, Ayumi, 0444); }, Saved::Failed},
      {"the file private", [] { makeFolder(), makeSettings(Basic, Ayumi, 0600); }, Saved::Lasting},
      {"the file with a second name",
       [] { makeFolder(), makeSettings(Basic), makeHardLink(SettingsPath, Home + "/控え.txt"); },
       Saved::Lasting},
      {"a folder that takes no new file (rewritten in place)",
       [] { makeFolder(Ayumi, 0555), makeSettings(Basic); }, Saved::Lasting},
      {"a folder that takes no new file, a preset deleted (rewritten shorter)",
       [] { makeFolder(Ayumi, 0555), makeSettings(ThreePresets); }, Saved::Lasting, SettingsPath, Ayumi,
       true},
      {"a folder that takes no new file, the file with a second name",
       [] { makeFolder(Ayumi, 0555), makeSettings(Basic), makeHardLink(SettingsPath, Home + "/控え.txt"); },
       Saved::Failed},
      {"another user's folder (rewritten in place)", [] { makeFolder(Other, 0755), makeSettings(Basic); },
       Saved::Lasting},
      {"the folder a link to a folder",
       [] {
         makeFolder(Ayumi, 0755, Home + "/real");
         makeNode(Folder, NodeKind::Link, "real", Ayumi, 0777);
         makeSettings(Basic);
       },
       Saved::Lasting},
      {"a kept copy's name taken by a file",
       [] {
         makeFolder(), makeSettings(Unreadable), makeNode(takenCopyName(), NodeKind::File, "x", Ayumi, 0644);
       },
       Saved::Lasting},
      {"a kept copy's name taken by a directory",
       [] {
         makeFolder(), makeSettings(Unreadable),
             makeNode(takenCopyName(), NodeKind::Directory, {}, Ayumi, 0755);
       },
       Saved::Lasting},
      {"a kept copy's name taken by a dangling link",
       [] {
         makeFolder(), makeSettings(Unreadable),
             makeNode(takenCopyName(), NodeKind::Link, "/nowhere", Ayumi, 0777);
       },
       Saved::Lasting},
      {"a file system without hard links (copies by bytes)",
       [] { makeFolder(), makeSettings(Unreadable), simulation.HardLinks = false; }, Saved::Lasting},
      {"a file system that cannot exchange two names (the last look, then a rename over the file)",
       [] { makeFolder(), makeSettings(Basic), simulation.Exchanges = false; }, Saved::Lasting},
      {"a file system with neither hard links nor the exchange, a file to keep",
       [] {
         makeFolder(), makeSettings(Unreadable);
         simulation.HardLinks = false;
         simulation.Exchanges = false;
       },
       Saved::Lasting},
      {"root, the file read-only", [] { makeFolder(), makeSettings(Basic, Ayumi, 0444); }, Saved::Lasting,
       SettingsPath, Root},
      {"the lock file held by a process that hangs",
       [] {
         makeFolder(), makeSettings(Basic), makeNode(LockPath, NodeKind::File, "", Ayumi, 0644);
         holdLock(startProcess(Ayumi), LockPath);
       },
       Saved::Failed},
      {"a temporary file left by a process that ended",
       [] {
         makeFolder(), makeSettings(Basic),
             makeNode(Folder + "/.設定.txt.9999.tmp", NodeKind::File, "half", Ayumi, 0644);
       },
       Saved::Lasting},
      {"a temporary file of a process that is still saving",
       [] {
         makeFolder(), makeSettings(Basic);
         const std::uint64_t id = simulation.Processes[startProcess(Ayumi)].Id;
         makeNode(Folder + "/.設定.txt." + std::to_string(id) + ".3.tmp", NodeKind::File, "half", Ayumi,
                  0644);
       },
       Saved::Lasting},
      {"temporary files of both namings left by a process that ended",
       [] {
         makeFolder(), makeSettings(Basic);
         makeNode(Folder + "/.設定.txt.9999.tmp", NodeKind::File, "half", Ayumi, 0644);
         makeNode(Folder + "/.設定.txt.9999.2.tmp", NodeKind::File, "half", Ayumi, 0644);
       },
       Saved::Lasting},
  };
  return states;
}

// ---- Starting states made from their parts ---------------------------------------------

// What may lie at the settings file's name.
enum class ThingKind { None, File, Directory, Fifo, LinkToFile, DanglingLink, LinkToItself };

struct Folding {
  const char* Name;
  std::uint32_t Owner;
  std::uint32_t Mode;
};

struct Owning {
  const char* Name;
  std::uint32_t Owner;
};

// Every combination of the parts, on POSIX: the kind of thing at the name;
// for a file its owner, its permission bits (so whether it can be read and
// written) and what it holds; the folder's owner and bits (one that takes no
// new file, a sticky shared one, another user's); whether the file system
// can exchange two names.
std::vector<StartingState> posixStates() {
  const Folding folders[] = {{"an ordinary folder", Ayumi, 0755},
                             {"a folder that takes no new file", Ayumi, 0555},
                             {"a sticky shared folder", Root, 01777},
                             {"another user's folder", Other, 0755}};
  const Owning owners[] = {{"mine", Ayumi}, {"another user's", Other}, {"root's", Root}};
  const std::uint32_t modes[] = {0644, 0444, 0600, 0666, 0};
  const std::pair<ThingKind, const char*> others[] = {{ThingKind::None, "no file"},
                                                      {ThingKind::Directory, "a directory"},
                                                      {ThingKind::Fifo, "a FIFO"},
                                                      {ThingKind::LinkToFile, "a link to a file elsewhere"},
                                                      {ThingKind::DanglingLink, "a dangling link"},
                                                      {ThingKind::LinkToItself, "a link to itself"}};
  struct Thing {
    std::string Name;
    ThingKind Kind;
    std::uint32_t Owner = Ayumi;
    std::uint32_t Mode = 0644;
    std::string Bytes = Basic;
  };
  std::vector<Thing> things;
  for (const auto& [kind, name] : others) {
    things.push_back({name, kind});
  }
  for (const Owning& owner : owners) {
    for (std::uint32_t mode : modes) {
      char bits[8];
      std::snprintf(bits, sizeof bits, "%04o", mode);
      things.push_back(
          {std::string("a file, ") + owner.Name + ", " + bits, ThingKind::File, owner.Owner, mode});
    }
  }
  things.push_back({"a file with a line the program cannot read", ThingKind::File, Ayumi, 0644, Unreadable});
  std::vector<StartingState> states;
  for (const Folding& folder : folders) {
    for (const Thing& thing : things) {
      for (bool exchanges : {true, false}) {
        StartingState state;
        state.Name = std::string("POSIX: ") + folder.Name + ", " + thing.Name +
                     (exchanges ? "" : ", no exchange of names");
        state.Make = [folder, thing, exchanges] {
          makeFolder(folder.Owner, folder.Mode);
          simulation.Exchanges = exchanges;
          makeNode(DataFolder, NodeKind::Directory, {}, Ayumi, 0755);
          switch (thing.Kind) {
            case ThingKind::None:
              break;
            case ThingKind::File:
              makeSettings(thing.Bytes, thing.Owner, thing.Mode);
              break;
            case ThingKind::Directory:
              makeNode(SettingsPath, NodeKind::Directory, {}, Ayumi, 0755);
              break;
            case ThingKind::Fifo:
              makeNode(SettingsPath, NodeKind::Fifo, {}, Ayumi, 0644);
              break;
            case ThingKind::LinkToFile:
              makeNode(DataFolder + "/設定.txt", NodeKind::File, Basic, Ayumi, 0644);
              makeNode(SettingsPath, NodeKind::Link, DataFolder + "/設定.txt", Ayumi, 0777);
              break;
            case ThingKind::DanglingLink:
              makeNode(SettingsPath, NodeKind::Link, DataFolder + "/設定.txt", Ayumi, 0777);
              break;
            case ThingKind::LinkToItself:
              makeNode(SettingsPath, NodeKind::Link, "設定.txt", Ayumi, 0777);
              break;
          }
        };
        state.Expected = Saved::Lasting;  // not checked: only the promises are
        const bool linked = thing.Kind == ThingKind::LinkToFile || thing.Kind == ThingKind::DanglingLink;
        state.Target = linked ? DataFolder + "/設定.txt" : SettingsPath;
        states.push_back(std::move(state));
      }
    }
  }
  return states;
}

// The other programs of the Windows states: none, a watcher of every file
// holding it a short or a long while, one of new files only, one of the
// settings file only, a sync client, a spreadsheet (for the whole run, or
// closing after a while).
struct Others {
  const char* Name;
  std::vector<OtherProgram> Programs;
  bool InTime;  // each lets go within HeldRetryMs
};

std::vector<Others> otherPrograms() {
  constexpr std::uint32_t ReadWrite = AccessRead | AccessWrite;
  auto watcher = [](const char* name, std::uint64_t hold) {
    OtherProgram program;
    program.Name = name;
    program.HoldMs = hold;
    return program;
  };
  OtherProgram newOnly = watcher("a watcher of new files", 100);
  newOnly.NewOnly = true;
  OtherProgram fileOnly = watcher("a watcher of the settings file", 300);
  fileOnly.Only = SettingsFileName;
  OtherProgram sync = watcher("a sync client", 300);
  sync.Only = SettingsFileName;
  sync.Share = AccessRead;
  auto spreadsheet = [&](std::uint64_t until) {
    OtherProgram program;
    program.Name = "a spreadsheet";
    program.Only = SettingsFileName;
    program.Access = ReadWrite;
    program.Share = AccessRead;
    program.Once = true;
    program.Until = until;
    return program;
  };
  return {{"no other program", {}, true},
          {"a watcher of every file holding it 20 ms", {watcher("a watcher", 20)}, true},
          {"a watcher of every file holding it 100 ms", {watcher("a watcher", 100)}, true},
          {"a watcher of every file holding it 300 ms", {watcher("a watcher", 300)}, true},
          {"a watcher of every file holding it 1500 ms", {watcher("a watcher", 1500)}, false},
          {"a watcher of new files holding them 100 ms", {newOnly}, true},
          {"a watcher of the settings file holding it 300 ms", {fileOnly}, true},
          {"a sync client holding the settings file 300 ms, sharing only reading", {sync}, true},
          {"a spreadsheet holding the settings file open for the whole run",
           {spreadsheet(std::numeric_limits<std::uint64_t>::max())},
           false},
          {"a spreadsheet that closes the settings file after 600 ms", {spreadsheet(600)}, true},
          {"a spreadsheet that closes the settings file after 3000 ms", {spreadsheet(3000)}, false}};
}

// Every combination of the parts, on Windows: the kind of thing at the name
// (no links), what a file holds and its read-only attribute, whether the
// folder's access rights let names be made, whether the file system has
// hard links, and the other programs.
std::vector<StartingState> windowsStates() {
  struct Thing {
    std::string Name;
    ThingKind Kind;
    std::string Bytes;
    bool ReadOnly = false;
  };
  std::vector<Thing> things = {{"no file", ThingKind::None, {}}, {"a directory", ThingKind::Directory, {}}};
  for (bool readOnly : {false, true}) {
    const std::string attribute = readOnly ? ", read-only" : "";
    things.push_back({"a file" + attribute, ThingKind::File, Basic, readOnly});
    things.push_back({"an empty file" + attribute, ThingKind::File, "", readOnly});
    things.push_back(
        {"a file with a line the program cannot read" + attribute, ThingKind::File, Unreadable, readOnly});
  }
  std::vector<StartingState> states;
  for (const Others& others : otherPrograms()) {
    for (bool takesNames : {true, false}) {
      for (const Thing& thing : things) {
        for (bool hardLinks : {true, false}) {
          const std::string plain = std::string("Windows: ") +
                                    (takesNames ? "a folder" : "a folder that takes no new file") + ", " +
                                    thing.Name + (hardLinks ? "" : ", no hard links");
          StartingState state;
          state.Name = plain + ", " + others.Name;
          state.Make = [thing, takesNames, hardLinks] {
            makeFolder(Ayumi, takesNames ? 0755 : 0555);
            simulation.HardLinks = hardLinks;
            if (thing.Kind == ThingKind::Directory) {
              makeNode(SettingsPath, NodeKind::Directory, {}, Ayumi, 0755);
            } else if (thing.Kind == ThingKind::File) {
              makeSettings(thing.Bytes);
              simulation.Nodes[*nodeAt(SettingsPath, false)].ReadOnly = thing.ReadOnly;
            }
          };
          state.Expected = Saved::Lasting;  // not checked: only the promises are
          state.Windows = true;
          state.Others = others.Programs;
          if (others.InTime && !others.Programs.empty()) {
            state.LetsGoInTime = plain + ", no other program";
          }
          states.push_back(std::move(state));
        }
      }
    }
  }
  return states;
}

const std::vector<StartingState>& generatedStates() {
  static const std::vector<StartingState> states = [] {
    std::vector<StartingState> all = posixStates();
    for (StartingState& state : windowsStates()) {
      all.push_back(std::move(state));
    }
    return all;
  }();
  return states;
}

// ---- The schedule -------------------------------------------------------------------

// Chooses at each choice point of a run: in an enumeration the next schedule
// of a depth-first walk over the choices, with at most Bound counted
// switches; else at random from a seed.
struct Explorer {
  struct Point {
    std::size_t Options = 0;
    bool Free = false;  // no option counts; else all but the first (going on) do
    std::size_t Taken = 0;
    int UsedBefore = 0;
  };
  std::vector<std::size_t> Prefix;
  std::vector<Point> Points;
  int Bound = 2;
  int Used = 0;
  std::optional<std::mt19937_64> Random;
};

// Chooses one of options: at a free point (a copy waits or ends) any of
// them at no cost, else going on (0) or, counted, a switch.
std::size_t choose(Explorer& explorer, std::size_t options, bool free) {
  std::size_t taken = 0;
  const std::size_t at = explorer.Points.size();
  if (at < explorer.Prefix.size()) {
    taken = explorer.Prefix[at];
  } else if (explorer.Random) {
    std::mt19937_64& random = *explorer.Random;
    if (free || random() % 6 == 0) {
      taken = static_cast<std::size_t>(random() % options);
    }
  }
  explorer.Points.push_back({options, free, taken, explorer.Used});
  if (!free && taken > 0) {
    ++explorer.Used;
  }
  return taken;
}

// ---- A run --------------------------------------------------------------------------

// A change a copy makes before a save: a preset added, or the one at
// Deleted removed.
struct Change {
  Preset Added;
  int Deleted = -1;
};

// A fault or stop put into one call of one save of one copy.
struct Injection {
  std::size_t Copy = 0;
  std::size_t Save = 0;
  std::size_t Call = 0;
  Fault Failure = Fault::None;
  Stop Stopped = Stop::None;
  CrashKeeps Keeps;
};

struct SaveRecord {
  std::string Content;
  std::vector<Preset> Presets;
  std::vector<Preset> KnownPresets;  // of the file the copy knew
  SaveOutcome Outcome;
  bool Returned = false;  // not stopped meanwhile
  std::uint64_t FirstStep = 0;
  std::uint64_t LastStep = 0;
  std::optional<std::string> FileAtLook;  // at its latest look at the file
  std::optional<std::string> FileAfter;   // when it gave its turn back
  bool Ended = false;
  bool Durable = false;               // its content and name on the disk when it returned
  std::set<std::string> Temporaries;  // the names of the temporary files it made
  bool Rewrote = false;               // it wrote the file in place
};

// What a call of a save was, for the enumeration of its faults and stops.
struct CallSeen {
  Primitive Kind = Primitive::OpenForReading;
  std::array<Fault, 3> Faults{};
  std::size_t FaultCount = 0;
};

struct CopyRun {
  std::size_t Process = 0;
  std::vector<Change> Plan;
  SettingsFile File;                       // what it knows of the file, as the program keeps it
  std::optional<std::string> LoadedKnown;  // what it knew after its load
  std::vector<Preset> Presets;
  std::string Active;
  std::vector<SaveRecord> Saves;
  std::vector<std::vector<CallSeen>> Calls;  // of each save
  bool InSave = false;
  bool Done = false;
};

struct HandEdit {
  std::uint64_t Step = 0;
  std::string Line;
};

// What another program does to the file at a point of the schedule: adds a
// line (appended where it lies, in a new file renamed over it, or written
// anew where it lies), renames it away (as an editor keeps a backup), or
// removes it.
enum class HandEditKind { None, Append, Replace, Rewrite, RenameAway, Remove };
constexpr HandEditKind EveryHandEdit[] = {HandEditKind::Append, HandEditKind::Replace, HandEditKind::Rewrite,
                                          HandEditKind::RenameAway, HandEditKind::Remove};

std::string_view handEditName(HandEditKind kind) {
  static constexpr std::string_view Names[] = {"no hand edit",           "a line appended",
                                               "a file renamed over it", "a line rewritten",
                                               "renamed away",           "removed"};
  return Names[static_cast<int>(kind)];
}

struct RunPlan {
  const StartingState* State = nullptr;
  std::vector<std::vector<Change>> Copies;
  HandEditKind Edit = HandEditKind::None;
  std::optional<Injection> Injected;
  bool RandomInjection = false;  // one fault or stop at a random call, from the seed
  bool Recover = false;          // after a stop a fresh copy loads and saves
  bool Alike = false;            // the copies differ only in the names of their presets
};

struct SimulatedRun {
  RunPlan Plan;
  Explorer Choices;
  std::vector<CopyRun> Copies;
  std::vector<HandEdit> Edits;
  bool EditPending = false;
  std::optional<Injection> Injected;
  bool Injecting = false;  // a random injection may still come
  bool RemoveFailed = false;
  // The copy and the save whose removal failed.
  std::optional<std::pair<std::size_t, std::size_t>> RemoveFailedIn;
  std::optional<std::string> Initial;
  std::optional<SimulatedNode> InitialFacts;    // the file's, at the start
  std::vector<std::string> InitialTemporaries;  // of processes that still run
  bool Recovered = false;
  bool HeldThroughout = false;           // a program holds the file for the whole run
  std::uint64_t RemovedAt = 0;           // the step of a removal by hand
  std::optional<std::string> AfterStop;  // the file when the copies were stopped
  std::vector<std::string> Trace;        // the switches, hand edits and injections
};

constexpr std::size_t Main = static_cast<std::size_t>(-1);
constexpr std::uint64_t MostSteps = 200000;
constexpr std::size_t MostCopies = 4;

void runCopy(SimulatedRun& run, std::size_t index);

// The threads the copies run on, kept from one run to the next: thread i
// runs copy i of the run it is handed. Each of them and the main thread wait
// for a baton of their own (a flag and a condition variable under one
// mutex); given it, that one runs.
struct CopyThreads {
  std::mutex Lock;
  std::array<bool, MostCopies + 1> Holds{};  // the copies', then the main thread's
  std::array<std::condition_variable, MostCopies + 1> Turns;
  std::vector<std::thread> Threads;
  SimulatedRun* Job = nullptr;
  bool Quit = false;

  CopyThreads();
  ~CopyThreads();
};

std::size_t slotOf(std::size_t copy) { return copy == Main ? MostCopies : copy; }

void giveBaton(CopyThreads& threads, std::size_t to) {
  std::lock_guard<std::mutex> lock(threads.Lock);
  threads.Holds[slotOf(to)] = true;
  threads.Turns[slotOf(to)].notify_one();
}

void awaitBaton(CopyThreads& threads, std::size_t self) {
  std::unique_lock<std::mutex> lock(threads.Lock);
  threads.Turns[slotOf(self)].wait(lock, [&] { return threads.Holds[slotOf(self)]; });
  threads.Holds[slotOf(self)] = false;
}

CopyThreads::CopyThreads() {
  for (std::size_t i = 0; i < MostCopies; ++i) {
    Threads.emplace_back([this, i] {
      for (;;) {
        awaitBaton(*this, i);
        if (Quit) {
          return;
        }
        runCopy(*Job, i);
      }
    });
  }
}

CopyThreads::~CopyThreads() {
  Quit = true;
  for (std::size_t i = 0; i < MostCopies; ++i) {
    giveBaton(*this, i);
    Threads[i].join();
  }
}

CopyThreads& copyThreads() {
  static CopyThreads threads;
  return threads;
}

void passBaton(std::size_t to) { giveBaton(copyThreads(), to); }

void waitForBaton(SimulatedRun& run, std::size_t self) {
  awaitBaton(copyThreads(), self);
  if (self != Main) {
    simulation.Current = run.Copies[self].Process;
  }
}

void switchTo(SimulatedRun& run, std::size_t from, std::size_t to) {
  passBaton(to);
  waitForBaton(run, from);
}

std::string bytesAt(const std::string& path) {
  const std::optional<std::size_t> file = nodeAt(path, true);
  return file && simulation.Nodes[*file].Kind == NodeKind::File ? simulation.Nodes[*file].Bytes
                                                                : std::string();
}

std::optional<std::string> fileAt(const std::string& path) {
  const std::optional<std::size_t> file = nodeAt(path, true);
  if (!file || simulation.Nodes[*file].Kind != NodeKind::File) {
    return std::nullopt;
  }
  return simulation.Nodes[*file].Bytes;
}

// The copies that may run now: not ended, and not waiting for a lock that
// another holds (which they would only try again and again).
struct Copies {
  std::array<std::size_t, 4> Items{};
  std::size_t Count = 0;
  bool empty() const { return Count == 0; }
  void add(std::size_t copy) { Items[Count++] = copy; }
};

Copies runnable(const SimulatedRun& run, std::size_t except) {
  Copies copies;
  for (std::size_t i = 0; i < run.Copies.size(); ++i) {
    if (i != except && !run.Copies[i].Done && !waitsInVain(run.Copies[i].Process)) {
      copies.add(i);
    }
  }
  return copies;
}

// The numbers in the name of a temporary file of a save:
// ".設定.txt.<process>.<save>.tmp", or as earlier versions named it,
// ".設定.txt.<process>.tmp" (no save); nothing for any other name.
struct TemporaryParts {
  std::string Process;
  std::optional<std::string> Save;
};

bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<TemporaryParts> temporaryParts(std::string_view name) {
  constexpr std::string_view Prefix = ".設定.txt.";
  constexpr std::string_view Suffix = ".tmp";
  if (name.size() <= Prefix.size() + Suffix.size() || !name.starts_with(Prefix) || !name.ends_with(Suffix)) {
    return std::nullopt;
  }
  const std::string_view numbers = name.substr(Prefix.size(), name.size() - Prefix.size() - Suffix.size());
  const std::size_t dot = numbers.find('.');
  TemporaryParts parts{std::string(numbers.substr(0, dot)), std::nullopt};
  if (dot != std::string_view::npos) {
    parts.Save = std::string(numbers.substr(dot + 1));
  }
  if (!isNumber(parts.Process) || (parts.Save && !isNumber(*parts.Save))) {
    return std::nullopt;
  }
  return parts;
}

// The save number in a temporary file's name counts every save of the test
// binary, not of the run: left out, so that a seed does the same again.
std::string describe(std::size_t copy, const SimulatedCall& call) {
  std::string path(call.Path);
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (const std::optional<TemporaryParts> parts = temporaryParts(name); parts && parts->Save) {
    path = path.substr(0, slash + 1) + ".設定.txt." + parts->Process + ".N.tmp";
  }
  return "copy " + std::to_string(copy) + " before " + std::string(primitiveName(call.Kind)) + " " + path;
}

void makeHandEdit(SimulatedRun& run) {
  const std::string line = "手書き" + std::to_string(run.Edits.size() + 1) + ",70,80";
  bool made = false;
  bool adds = true;
  switch (run.Plan.Edit) {
    case HandEditKind::None:
      break;
    case HandEditKind::Append:
      made = appendByHand(SettingsPath, line + "\n");
      break;
    case HandEditKind::Replace:
      made = replaceByHand(SettingsPath, bytesAt(SettingsPath) + line + "\n");
      break;
    case HandEditKind::Rewrite:
      made = rewriteByHand(SettingsPath, bytesAt(SettingsPath) + line + "\n");
      break;
    case HandEditKind::RenameAway:
      made = renameByHand(run.Plan.State->Target, run.Plan.State->Target + "~");
      adds = false;
      break;
    case HandEditKind::Remove:
      made = removeByHand(run.Plan.State->Target);
      adds = false;
      if (made) {
        run.RemovedAt = simulation.Step;
      }
      break;
  }
  if (made) {
    // A move that adds no line is an edit all the same: the saves around it
    // may find the file changed or gone.
    run.Edits.push_back({simulation.Step, adds ? line : std::string()});
  }
  run.EditPending = false;
}

std::string keptName(const CrashKeeps& keeps) {
  static const char* const Names[] = {"no unflushed name kept", "the last change of names kept",
                                      "all names kept"};
  return std::string(Names[static_cast<int>(keeps.Names)]) + ", bytes " + (keeps.Bytes ? "kept" : "dropped");
}

std::optional<HookAnswer> injected(SimulatedRun& run, std::size_t copy, const SimulatedCall& call) {
  CopyRun& running = run.Copies[copy];
  if (!running.InSave) {
    return std::nullopt;
  }
  const std::size_t save = running.Saves.size() - 1;
  const std::size_t index = running.Calls[save].size() - 1;
  if (run.Injecting && run.Choices.Random && (*run.Choices.Random)() % 40 == 0) {
    std::mt19937_64& random = *run.Choices.Random;
    Injection made{copy, save, index, Fault::None, Stop::None, {}};
    const std::uint64_t kind = random() % 4;
    if (kind < 2 || call.Faults.empty()) {
      made.Stopped = kind == 0 ? Stop::Kill : Stop::Crash;
      made.Keeps = {static_cast<KeptNames>(random() % 3), random() % 2 == 0};
    } else {
      made.Failure = call.Faults[random() % call.Faults.size()];
    }
    run.Injected = made;
    run.Injecting = false;
  }
  if (!run.Injected || run.Injected->Copy != copy || run.Injected->Save != save ||
      run.Injected->Call != index) {
    return std::nullopt;
  }
  const Injection& plan = *run.Injected;
  run.Trace.push_back(describe(copy, call) + ": " +
                      (plan.Stopped == Stop::Kill    ? std::string("killed")
                       : plan.Stopped == Stop::Crash ? "power lost (" + keptName(plan.Keeps) + ")"
                                                     : "fails: " + std::string(faultName(plan.Failure))));
  if ((call.Kind == Primitive::RemoveFile || call.Kind == Primitive::DiscardNewFile) &&
      plan.Failure == Fault::Error) {
    run.RemoveFailed = true;
    run.RemoveFailedIn = {copy, save};
  }
  return HookAnswer{plan.Failure, plan.Stopped, plan.Keeps};
}

// What the file is when the save gives its turn back (or returns without
// one): afterwards another copy may save.
void noteEnd(const SimulatedRun& run, SaveRecord& save) {
  const std::string& target = run.Plan.State->Target;
  save.Ended = true;
  save.FileAfter = fileAt(target);
  if (const std::optional<std::size_t> directory = nodeAt(pathBeside(target, "."), true)) {
    const auto& entries = simulation.Nodes[*directory].FlushedEntries;
    const auto entry = entries.find(target.substr(target.rfind('/') + 1));
    save.Durable = entry != entries.end() && simulation.Nodes[entry->second].FlushedBytes == save.Content;
  }
}

HookAnswer onCall(void* context, const SimulatedCall& call) {
  SimulatedRun& run = *static_cast<SimulatedRun*>(context);
  std::size_t copy = 0;
  while (run.Copies[copy].Process != call.Process) {
    ++copy;
  }
  CopyRun& running = run.Copies[copy];
  if (running.InSave && !running.Saves.back().Ended && call.LetsGo) {
    noteEnd(run, running.Saves.back());
  }
  if (running.InSave) {
    CallSeen seen{call.Kind, {}, std::min(call.Faults.size(), std::size_t{3})};
    std::copy_n(call.Faults.begin(), seen.FaultCount, seen.Faults.begin());
    running.Calls.back().push_back(seen);
  }
  if (simulation.Step > MostSteps) {
    run.Trace.push_back("the run did not end");
    for (std::size_t i = 0; i < simulation.Processes.size(); ++i) {
      killProcess(i);
    }
    return {};
  }
  bool inVain = false;
  if (call.Kind == Primitive::SleepMilliseconds) {
    // Waiting: another copy goes on, and the switch is free. Where none
    // can, nothing will let the lock go but the time running out.
    const Copies others = runnable(run, copy);
    if (!others.empty()) {
      switchTo(run, copy, others.Items[choose(run.Choices, others.Count, true)]);
    } else {
      inVain = waitsInVain(running.Process);
    }
  } else if (!call.Private) {
    const Copies others = runnable(run, copy);
    const std::size_t taken = choose(run.Choices, 1 + others.Count + (run.EditPending ? 1 : 0), false);
    if (taken > 0 && taken <= others.Count) {
      run.Trace.push_back(describe(copy, call) + ": switch to copy " +
                          std::to_string(others.Items[taken - 1]));
      switchTo(run, copy, others.Items[taken - 1]);
    } else if (taken > others.Count) {
      run.Trace.push_back(describe(copy, call) + ": a hand edit");
      makeHandEdit(run);
    }
  }
  SaveRecord* save = running.InSave ? &running.Saves.back() : nullptr;
  if (save != nullptr && call.Kind == Primitive::CreateNewFile) {
    const std::string name(call.Path.substr(call.Path.rfind('/') + 1));
    if (name.starts_with(".設定.txt.")) {
      save->Temporaries.insert(name);
    }
  }
  // What the file held when the save last looked, before it wrote a byte of
  // a rewrite in place (a failed rewrite puts that back).
  if (save != nullptr && (call.Kind == Primitive::WriteAt || call.Kind == Primitive::SetFileSize) &&
      call.Path == run.Plan.State->Target) {
    save->Rewrote = true;
  }
  if (save != nullptr && !save->Rewrote && call.Kind == Primitive::OpenForReading &&
      call.Path == run.Plan.State->Target) {
    save->FileAtLook = fileAt(run.Plan.State->Target);
  }
  return injected(run, copy, call).value_or(HookAnswer{inVain ? Fault::Stall : Fault::None, Stop::None, {}});
}

// What a copy finds at its start, as loadConfig finds it: the presets, the
// active name, and the bytes it knows the file to hold.
void loadCopy(CopyRun& copy) {
  copy.File = readSettingsFile(SettingsPath);
  const std::optional<Preset> active = activePreset(copy.File.Content);
  copy.Presets = copy.File.Content.Presets;
  copy.Active = active ? active->Name : "";
  copy.LoadedKnown = copy.File.Known;
}

bool isStopped(const CopyRun& copy) { return simulation.Processes[copy.Process].Stopped; }

void saveCopy(SimulatedRun& run, CopyRun& copy) {
  SaveRecord record;
  record.Content = settingsText(copy.Presets, copy.Active);
  record.Presets = copy.Presets;
  if (copy.File.Known) {
    record.KnownPresets = readSettingsText(*copy.File.Known).Presets;
  }
  record.FirstStep = simulation.Step;
  copy.Saves.push_back(record);
  copy.Calls.emplace_back();
  copy.InSave = true;
  const SaveOutcome outcome = saveSettingsFile(SettingsPath, record.Content, copy.File);
  copy.InSave = false;
  SaveRecord& saved = copy.Saves.back();
  saved.Outcome = outcome;
  saved.Returned = !isStopped(copy);
  saved.LastStep = simulation.Step;
  if (!saved.Ended) {
    noteEnd(run, saved);
  }
}

void apply(CopyRun& copy, const Change& change) {
  if (change.Deleted >= 0 && static_cast<std::size_t>(change.Deleted) < copy.Presets.size() &&
      copy.Presets.size() > 1) {
    const std::string name = copy.Presets[static_cast<std::size_t>(change.Deleted)].Name;
    copy.Presets.erase(copy.Presets.begin() + change.Deleted);
    if (name == copy.Active) {
      copy.Active = copy.Presets.front().Name;  // as the menu's delete has it
    }
  } else {
    copy.Presets.push_back(change.Added);
  }
}

void runCopy(SimulatedRun& run, std::size_t index) {
  CopyRun& copy = run.Copies[index];
  simulation.Current = copy.Process;
  loadCopy(copy);
  if (copy.Presets.empty() && !isStopped(copy)) {
    // As the program starts: the default preset, saved at once.
    copy.Presets.push_back(Preset{"預かり保育（新2号）", 450, 11300});
    copy.Active = copy.Presets.back().Name;
    saveCopy(run, copy);
  }
  for (const Change& change : copy.Plan) {
    if (isStopped(copy)) {
      break;
    }
    apply(copy, change);
    saveCopy(run, copy);
  }
  endProcess(copy.Process);
  copy.Done = true;
  Copies next = runnable(run, index);
  if (next.empty()) {
    // All that are left wait for each other, or for a process that hangs:
    // the first of them waits until its time runs out.
    for (std::size_t i = 0; i < run.Copies.size() && next.empty(); ++i) {
      if (!run.Copies[i].Done) {
        next.add(i);
      }
    }
  }
  passBaton(next.empty()      ? Main
            : next.Count == 1 ? next.Items[0]
                              : next.Items[choose(run.Choices, next.Count, true)]);
}

// Runs the copies from first to the end of the list.
void runCopies(SimulatedRun& run, std::size_t first) {
  copyThreads().Job = &run;
  // Copies with the same changes are alike: which of them starts makes no
  // other schedules.
  const std::size_t count = run.Copies.size() - first;
  passBaton(count == 1 || run.Plan.Alike ? first : first + choose(run.Choices, count, true));
  waitForBaton(run, Main);
}

bool isTemporary(const std::string& name) { return temporaryParts(name).has_value(); }

// The process whose temporary file this is, when there is one of its number.
const SimulatedProcess* ownerOf(const std::string& temporary) {
  const std::uint64_t id = std::strtoull(temporary.c_str() + std::string(".設定.txt.").size(), nullptr, 10);
  const auto found = std::find_if(simulation.Processes.begin(), simulation.Processes.end(),
                                  [&](const SimulatedProcess& p) { return p.Id == id; });
  return found == simulation.Processes.end() ? nullptr : &*found;
}

bool isRunning(const SimulatedProcess* process) { return process != nullptr && !process->Ended; }

void addCopy(SimulatedRun& run, std::vector<Change> plan) {
  EXPECT_LT(run.Copies.size(), MostCopies);
  CopyRun copy;
  copy.Process = startProcess(run.Plan.State->User);
  copy.Plan = std::move(plan);
  run.Copies.push_back(std::move(copy));
}

void execute(SimulatedRun& run) {
  resetSimulation(Folder + "/hoiku-claim");
  simulation.Windows = run.Plan.State->Windows;
  run.Plan.State->Make();
  for (OtherProgram other : run.Plan.State->Others) {
    other.Folder = Folder;
    startOtherProgram(std::move(other));
    const OtherProgram& started = simulation.Others.back();
    run.HeldThroughout = run.HeldThroughout || (started.Once && started.Opens > 0 &&
                                                started.Until == std::numeric_limits<std::uint64_t>::max());
  }
  run.Initial = fileAt(run.Plan.State->Target);
  if (const std::optional<std::size_t> file = nodeAt(run.Plan.State->Target, true);
      file && simulation.Nodes[*file].Kind == NodeKind::File) {
    run.InitialFacts = simulation.Nodes[*file];
  }
  for (const std::string& name : namesAt(pathBeside(run.Plan.State->Target, "."))) {
    if (isTemporary(name) && isRunning(ownerOf(name))) {
      run.InitialTemporaries.push_back(name);
    }
  }
  simulation.Hook = onCall;
  simulation.HookContext = &run;
  run.EditPending = run.Plan.Edit != HandEditKind::None;
  run.Injected = run.Plan.Injected;
  run.Injecting = run.Plan.RandomInjection;
  for (const std::vector<Change>& plan : run.Plan.Copies) {
    addCopy(run, plan);
  }
  runCopies(run, 0);
  const bool stopped = std::any_of(run.Copies.begin(), run.Copies.end(), isStopped);
  if (run.Plan.Recover && stopped) {
    // The machine or the program starts again: a fresh copy saves.
    run.Recovered = true;
    run.AfterStop = fileAt(run.Plan.State->Target);
    addCopy(run, {Change{Preset{"after", 9, 10}}});
    run.Injected.reset();
    run.EditPending = false;
    runCopies(run, run.Copies.size() - 1);
  }
  simulation.Hook = nullptr;
}

// ---- The checks ---------------------------------------------------------------------

// What a save told promises of the file.
struct Promise {
  bool Reached = false;  // the content is the file
  bool Lasts = false;    // and outlasts a power loss
};

Promise promiseOf(Saved saved) {
  switch (saved) {
    case Saved::Lasting:
      return {true, true};
    case Saved::Unsure:
      return {true, false};
    case Saved::Failed:
    case Saved::InUse:
      return {false, false};
  }
  return {};
}

bool toldLasting(const SaveRecord& save) { return save.Returned && promiseOf(save.Outcome.Result).Lasts; }

std::vector<Preset> presetsIn(const std::string& text) { return readSettingsText(text).Presets; }

// The names of the copies kept beside the file.
std::vector<std::string> keptCopies(const SimulatedRun& run) {
  std::vector<std::string> kept;
  for (const std::string& folder : {Folder, pathBeside(run.Plan.State->Target, ".")}) {
    for (const std::string& name : namesAt(folder)) {
      const std::string path = pathBeside(folder + "/x", name);
      if (isKeptCopyName(name, SettingsFileName) && fileAt(path) &&
          std::find(kept.begin(), kept.end(), path) == kept.end()) {
        kept.push_back(path);
      }
    }
  }
  return kept;
}

// The text without blank lines and the hand edits' lines: what is left of a
// whole content once the padding and the user's lines are taken out.
std::string wholeLines(const SimulatedRun& run, const std::string& text) {
  std::string kept;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    const bool edited = std::any_of(run.Edits.begin(), run.Edits.end(),
                                    [&](const HandEdit& edit) { return line == edit.Line + "\n"; });
    if (line != "\n" && !edited) {
      kept += line;
    }
    start = end;
  }
  return kept;
}

// Whether the hand edit made at step may be lost: it came between a save's
// last look at the file and its replacement.
bool mayBeLost(const SimulatedRun& run, std::uint64_t step) {
  return std::any_of(simulation.Replacements.begin(), simulation.Replacements.end(),
                     [&](const Replacement& r) {
                       return r.Path == run.Plan.State->Target && r.LookStep < step && step < r.Step;
                     });
}

bool editedWithin(const SimulatedRun& run, const SaveRecord& save) {
  return std::any_of(run.Edits.begin(), run.Edits.end(), [&](const HandEdit& edit) {
    return save.FirstStep < edit.Step && edit.Step <= save.LastStep;
  });
}

std::vector<std::string> broken(const SimulatedRun& run) {
  std::vector<std::string> found = simulation.Violations;
  const StartingState& state = *run.Plan.State;
  const std::optional<std::string> file = fileAt(state.Target);
  std::vector<std::vector<Preset>> everywhere;
  if (file) {
    everywhere.push_back(presetsIn(*file));
  }
  for (const std::string& kept : keptCopies(run)) {
    everywhere.push_back(presetsIn(*fileAt(kept)));
  }
  // What another program renamed away is where it put it.
  if (const std::optional<std::string> away = fileAt(state.Target + "~")) {
    everywhere.push_back(presetsIn(*away));
  }
  // What another program removed is gone by the user's will: the first
  // presets, and those of saves that ended before.
  auto removedBefore = [&](std::uint64_t step) { return run.RemovedAt > 0 && step < run.RemovedAt; };
  auto present = [&](const Preset& preset) {
    return std::any_of(everywhere.begin(), everywhere.end(), [&](const std::vector<Preset>& in) {
      return std::find(in.begin(), in.end(), preset) != in.end();
    });
  };
  // A preset that a copy knew the file to hold and deleted is gone by the
  // user's will.
  auto deleted = [&](const Preset& preset) {
    return std::any_of(run.Copies.begin(), run.Copies.end(), [&](const CopyRun& copy) {
      return std::any_of(copy.Saves.begin(), copy.Saves.end(), [&](const SaveRecord& save) {
        auto has = [&](const std::vector<Preset>& in) {
          return std::find(in.begin(), in.end(), preset) != in.end();
        };
        // A rewrite in place that wrote the file before another program put
        // a file in its place meanwhile (made from what it then read) fails,
        // but what it deleted may be gone with the file it wrote.
        const bool wroteInPlace = std::any_of(simulation.Replacements.begin(), simulation.Replacements.end(),
                                              [&](const Replacement& r) {
                                                return r.InPlace && r.Process == copy.Process &&
                                                       save.FirstStep < r.Step && r.Step <= save.LastStep;
                                              });
        const bool meant =
            !save.Returned || reachedFile(save.Outcome.Result) || (wroteInPlace && editedWithin(run, save));
        return meant && has(save.KnownPresets) && !has(save.Presets);
      });
    });
  };
  // The contents the file may hold: the first one (without a file, an empty
  // one loads as the same: no preset) and those of the saves.
  std::vector<std::string> contents{run.Initial ? wholeLines(run, *run.Initial) : std::string()};
  for (std::size_t c = 0; c < run.Copies.size(); ++c) {
    const CopyRun& copy = run.Copies[c];
    for (std::size_t s = 0; s < copy.Saves.size(); ++s) {
      const SaveRecord& save = copy.Saves[s];
      const std::string which = "copy " + std::to_string(c) + ", save " + std::to_string(s + 1) + ": ";
      contents.push_back(wholeLines(run, save.Content));
      if (!save.Returned) {
        continue;
      }
      const Promise promise = promiseOf(save.Outcome.Result);
      const bool lasts = promise.Reached && (promise.Lasts || !simulation.Crashed);
      for (const Preset& preset : save.Presets) {
        if (lasts && !present(preset) && !deleted(preset) && !removedBefore(save.FirstStep)) {
          found.push_back(which + "told as saved, but " + preset.Name +
                          " is in neither the file nor a kept copy");
        }
      }
      const bool edited = editedWithin(run, save);
      if (!promise.Reached) {
        if (!save.Outcome.CopyName.empty()) {
          found.push_back(which + "failed, but named a kept copy");
        }
        if (save.FileAtLook && save.FileAfter != save.FileAtLook && !edited) {
          found.push_back(which + "failed, but the file changed");
        }
      } else {
        if (save.FileAfter != save.Content && !edited) {
          found.push_back(which + "told as done, but the file does not hold its content");
        }
        if (!save.Outcome.CopyName.empty() && !fileAt(pathBeside(SettingsPath, save.Outcome.CopyName))) {
          found.push_back(which + "named the kept copy " + save.Outcome.CopyName + ", which is not there");
        }
      }
      if (promise.Lasts && !save.Durable && !edited) {
        found.push_back(which + "told as lasting, but its content or name had not reached the disk");
      }
    }
  }
  // What the file held at the start is kept: its presets, unless a copy that
  // knew them deleted one, and its very bytes where no copy knew them (the
  // lines the program cannot read).
  if (run.Initial && !run.Initial->empty() && run.RemovedAt == 0) {
    for (const Preset& preset : presetsIn(*run.Initial)) {
      if (!present(preset) && !deleted(preset)) {
        found.push_back("the file's first preset " + preset.Name + " is in neither the file nor a kept copy");
      }
    }
    const bool known = std::any_of(run.Copies.begin(), run.Copies.end(), [&](const CopyRun& copy) {
      return copy.LoadedKnown && copy.LoadedKnown->starts_with(*run.Initial);  // maybe with a hand edit
    });
    std::vector<std::string> holders = keptCopies(run);
    holders.push_back(state.Target);
    holders.push_back(state.Target + "~");
    if (!known && std::none_of(holders.begin(), holders.end(), [&](const std::string& path) {
          return fileAt(path).value_or("").starts_with(*run.Initial);
        })) {
      found.push_back("the file's first bytes, which no copy knew, are in neither the file nor a kept copy");
    }
  }
  // A power loss may take a hand edit with the file it was written into,
  // where a save told that the file's name might not outlast it.
  const bool unsure = std::any_of(run.Copies.begin(), run.Copies.end(), [](const CopyRun& copy) {
    return std::any_of(copy.Saves.begin(), copy.Saves.end(), [](const SaveRecord& save) {
      return save.Returned && reachedFile(save.Outcome.Result) && !promiseOf(save.Outcome.Result).Lasts;
    });
  });
  // So may one written into a new file whose name had not reached the disk
  // yet, by a save that was stopped before it could flush it.
  auto intoUnflushedName = [&](const HandEdit& edit) {
    return simulation.Crashed && std::any_of(simulation.Replacements.begin(), simulation.Replacements.end(),
                                             [&](const Replacement& r) {
                                               return !r.InPlace && r.Step < edit.Step &&
                                                      simulation.Processes[r.Process].Stopped;
                                             });
  };
  // And where a save that swapped the names was stopped (killed, or the
  // power lost) before it kept what it took away, that file is a stale
  // temporary file, which a later save removes: an edit made before the
  // swap may go with it.
  auto takenAwayByAStoppedSwap = [&](const HandEdit& edit) {
    return std::any_of(simulation.Replacements.begin(), simulation.Replacements.end(),
                       [&](const Replacement& r) {
                         return r.Exchange && edit.Step < r.Step && simulation.Processes[r.Process].Stopped;
                       });
  };
  for (const HandEdit& edit : run.Edits) {
    if (simulation.Crashed && unsure) {
      break;
    }
    if (!edit.Line.empty() && !removedBefore(edit.Step) && !mayBeLost(run, edit.Step) &&
        !intoUnflushedName(edit) && !takenAwayByAStoppedSwap(edit) &&
        !present(presetsIn(edit.Line + "\n").front())) {
      found.push_back("the hand edit " + edit.Line + " is in neither the file nor a kept copy");
    }
  }
  // The file is whole at the end, and where the copies were stopped, as the
  // next start found it.
  for (const auto& [when, bytes] :
       {std::pair{"at the end", file}, std::pair{"after the stop", run.AfterStop}}) {
    if (!bytes) {
      continue;
    }
    if (bytes->find('\0') != std::string::npos) {
      found.push_back(std::string("the file holds a NUL ") + when);
    }
    if (std::find(contents.begin(), contents.end(), wholeLines(run, *bytes)) == contents.end()) {
      found.push_back(std::string("the file is no whole content that a copy or the user wrote ") + when +
                      ": " + *bytes);
    }
  }
  // A file that another program keeps open, letting it be neither written
  // nor replaced, for the whole run: no save reaches it, each says so, and
  // the file stays as it was.
  if (run.HeldThroughout && !simulation.Crashed) {
    for (const CopyRun& copy : run.Copies) {
      for (const SaveRecord& save : copy.Saves) {
        if (save.Returned && reachedFile(save.Outcome.Result)) {
          found.push_back("a save was told as done while another program held the file throughout");
        }
      }
    }
    if (file != run.Initial) {
      found.push_back("the file changed while another program held it throughout");
    }
  }
  // Each save's temporary file has a name of its own and of its process, and
  // no save rewrites the file in place while the folder takes new files and
  // lets the file be replaced (unless a fault made it refuse).
  for (const CopyRun& copy : run.Copies) {
    std::set<std::string> earlier;
    const std::string process = std::to_string(simulation.Processes[copy.Process].Id);
    for (const SaveRecord& save : copy.Saves) {
      for (const std::string& name : save.Temporaries) {
        const std::optional<TemporaryParts> parts = temporaryParts(name);
        if (!parts || !parts->Save || parts->Process != process) {
          found.push_back("a save of process " + process + " made the temporary file " + name);
        }
        if (earlier.count(name) > 0) {
          found.push_back("a save took the name " + name + " of an earlier save's temporary file");
        }
      }
      earlier.insert(save.Temporaries.begin(), save.Temporaries.end());
    }
  }
  for (const Replacement& replacement : simulation.Replacements) {
    const bool refusedByFault = run.Injected && run.Injected->Failure == Fault::Refused &&
                                run.Copies[run.Injected->Copy].Process == replacement.Process;
    if (replacement.InPlace && replacement.Replaceable && !refusedByFault) {
      found.push_back(
          "process " + std::to_string(simulation.Processes[replacement.Process].Id) +
          " rewrote the file in place, though the folder takes new files and lets it be replaced");
      break;
    }
  }
  // The permission bits, the owner and the link stay (unless another
  // program took the file away: what is there now is a new one).
  const bool takenAway =
      std::any_of(run.Edits.begin(), run.Edits.end(), [](const HandEdit& edit) { return edit.Line.empty(); });
  if (const std::optional<std::size_t> target = nodeAt(state.Target, true);
      target && simulation.Nodes[*target].Kind == NodeKind::File && !takenAway) {
    const SimulatedNode& now = simulation.Nodes[*target];
    const std::uint32_t bits = run.InitialFacts ? run.InitialFacts->Mode & 0777 : 0644;
    if ((now.Mode & 0777) != bits) {
      found.push_back("the file's permission bits are " + std::to_string(now.Mode & 0777) + ", not " +
                      std::to_string(bits) + " (octal as decimal)");
    }
    if (run.InitialFacts && (state.User == Root || run.InitialFacts->Owner == state.User) &&
        now.Owner != run.InitialFacts->Owner) {
      found.push_back("the file changed hands");
    }
  }
  if (const std::optional<std::size_t> link = nodeAt(SettingsPath, false);
      state.Target != SettingsPath && (!link || simulation.Nodes[*link].Kind != NodeKind::Link)) {
    found.push_back("the link at the settings file's name is gone");
  }
  // Temporary files: a save leaves none of its own (but where a stop or a
  // failed removal left it, until a later save), removes those of processes
  // that ended, and never one of a process that still saves.
  const std::vector<std::string> names = namesAt(pathBeside(state.Target, "."));
  for (const std::string& name : run.InitialTemporaries) {
    if (isRunning(ownerOf(name)) && std::find(names.begin(), names.end(), name) == names.end()) {
      found.push_back("the temporary file " + name + " of a process that still saves was removed");
    }
  }
  const bool anyLasting = std::any_of(run.Copies.begin(), run.Copies.end(), [](const CopyRun& copy) {
    return std::any_of(copy.Saves.begin(), copy.Saves.end(), toldLasting);
  });
  for (const std::string& name : names) {
    if (!isTemporary(name) || std::find(run.InitialTemporaries.begin(), run.InitialTemporaries.end(), name) !=
                                  run.InitialTemporaries.end()) {
      continue;
    }
    const SimulatedProcess* process = ownerOf(name);
    const auto copy = std::find_if(run.Copies.begin(), run.Copies.end(), [&](const CopyRun& c) {
      return &simulation.Processes[c.Process] == process;
    });
    // A stale one that another program holds longer than a save waits
    // cannot be removed (Windows).
    const bool heldLong =
        std::any_of(state.Others.begin(), state.Others.end(),
                    [](const OtherProgram& other) { return other.HoldMs >= HeldRetryMs && !other.Once; });
    bool left = false;
    if (copy == run.Copies.end()) {
      left = anyLasting && !heldLong;  // there from the start
    } else if (isStopped(*copy)) {
      left = run.Recovered && toldLasting(run.Copies.back().Saves.back()) && !heldLong;
    } else {
      // A failed removal leaves a temporary file, which this copy's next
      // save removes: one that failed in its last save may stay.
      const std::size_t index = static_cast<std::size_t>(copy - run.Copies.begin());
      const bool failedInItsLast = run.RemoveFailedIn && run.RemoveFailedIn->first == index &&
                                   run.RemoveFailedIn->second + 1 == copy->Saves.size();
      left =
          !run.RemoveFailed || (!failedInItsLast && !copy->Saves.empty() && toldLasting(copy->Saves.back()));
    }
    if (left && !isRunning(process)) {
      found.push_back("the temporary file " + name + " is left behind");
    }
  }
  return found;
}

}  // namespace

namespace {

// ---- The runs of the check ----------------------------------------------------------

// Copy number copy's changes: count presets of its own.
std::vector<Change> adding(std::size_t copy, int count) {
  std::vector<Change> changes;
  for (int i = 1; i <= count; ++i) {
    const std::string name = std::string(1, static_cast<char>('A' + copy)) + std::to_string(i);
    changes.push_back(Change{Preset{name, static_cast<std::int64_t>(copy * 100 + i), 11300}});
  }
  return changes;
}

RunPlan planFor(const StartingState& state, std::size_t copies, int saves,
                HandEditKind edit = HandEditKind::None) {
  RunPlan plan;
  plan.State = &state;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    plan.Copies.push_back(adding(copy, saves));
  }
  if (state.Shrinks) {
    plan.Copies[0][0].Deleted = 1;
  }
  plan.Alike = !state.Shrinks;
  plan.Edit = edit;
  return plan;
}

std::string outcomeName(Saved result) {
  switch (result) {
    case Saved::Lasting:
      return "lasting";
    case Saved::Unsure:
      return "unsure";
    case Saved::Failed:
      return "failed";
    case Saved::InUse:
      return "in use";
  }
  return "?";
}

// What a failing run did, and how to run it again.
std::string report(const SimulatedRun& run, const std::vector<std::string>& found,
                   const std::string& replay) {
  std::string text = "starting state: " + run.Plan.State->Name + "; " + handEditName(run.Plan.Edit).data() +
                     "; " + replay + "\n";
  for (const std::string& line : run.Trace) {
    text += "  " + line + "\n";
  }
  for (std::size_t c = 0; c < run.Copies.size(); ++c) {
    for (const SaveRecord& save : run.Copies[c].Saves) {
      text += "  copy " + std::to_string(c) + " saved " + std::to_string(save.Presets.size()) +
              " presets: " + (save.Returned ? outcomeName(save.Outcome.Result) : "stopped") +
              (save.Outcome.CopyName.empty() ? "" : ", kept " + save.Outcome.CopyName) + "\n";
    }
  }
  if (const std::optional<std::string> file = fileAt(run.Plan.State->Target)) {
    text += "  the file holds: " + *file + "\n";
  }
  for (const std::string& line : found) {
    text += "  BROKEN: " + line + "\n";
  }
  return text;
}

// The runs of one test and the first few that broke a promise.
struct Findings {
  std::size_t Runs = 0;
  std::size_t Broken = 0;
  std::string Reports;
  // How many runs broke each kind of promise (the report without its
  // numbers and names), and the first state of each.
  std::map<std::string, std::pair<std::size_t, std::string>> Kinds;
};

void check(Findings& findings, SimulatedRun& run, const std::string& replay) {
  ++findings.Runs;
  const std::vector<std::string> found = broken(run);
  if (!found.empty() && ++findings.Broken <= 3) {
    findings.Reports += report(run, found, replay);
  }
  for (const std::string& line : found) {
    // Its numbers each one #, and without the copy and the save.
    std::string general;
    for (char c : line.substr(line.starts_with("copy ") ? line.find(": ") + 2 : 0, 120)) {
      if (c < '0' || c > '9') {
        general += c;
      } else if (!general.ends_with('#')) {
        general += '#';
      }
    }
    auto& kind = findings.Kinds[general];
    if (kind.first++ == 0) {
      kind.second = run.Plan.State->Name + "; " + replay;
    }
  }
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A run with nothing failing, its calls seen.
void runOnce(SimulatedRun& run, const RunPlan& plan) {
  run.Plan = plan;
  execute(run);
}

void expectNoneBroken(const Findings& findings, const std::string& what, Clock::time_point start) {
  std::printf("%s: %zu runs in %.1f s\n", what.c_str(), findings.Runs, secondsSince(start));
  std::string kinds;
  for (const auto& [kind, seen] : findings.Kinds) {
    kinds += "  " + std::to_string(seen.first) + " x " + kind + "\n      first in " + seen.second + "\n";
  }
  EXPECT_EQ(findings.Broken, 0u) << findings.Broken << " of " << findings.Runs
                                 << " runs broke a promise; the first:\n"
                                 << findings.Reports << "each kind:\n"
                                 << kinds;
}

TEST(SimulatedSaves, EachStartingStateSavesAsItShould) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  for (const StartingState& state : startingStates()) {
    SimulatedRun run;
    runOnce(run, planFor(state, 1, 1));
    check(findings, run, "one copy, nothing failing");
    const std::vector<SaveRecord>& saves = run.Copies[0].Saves;
    ASSERT_FALSE(saves.empty()) << state.Name;
    EXPECT_EQ(outcomeName(saves.back().Outcome.Result), outcomeName(state.Expected)) << state.Name;
  }
  expectNoneBroken(findings, std::to_string(startingStates().size()) + " starting states", start);
}

}  // namespace

// ---- The rewrite in place ------------------------------------------------------------

namespace {

// The state of that name among these; a name that none bears is a mistake
// of the test.
const StartingState& stateNamed(const std::vector<StartingState>& states, std::string_view name) {
  const auto found = std::ranges::find(states, name, &StartingState::Name);
  if (found == states.end()) {
    std::abort();
  }
  return *found;
}

// One copy saves twice in the starting state, the first call of kind in
// the given save (at or after the first call of after) failing so; both
// saves must end as expected and break no promise.
void expectTwoSaves(const char* state, std::size_t save, Primitive after, Primitive kind, Fault fault,
                    const char* first, const char* second) {
  const RunPlan plan = planFor(stateNamed(startingStates(), state), 1, 2);
  SimulatedRun probe;
  runOnce(probe, plan);
  const std::vector<CallSeen>& calls = probe.Copies[0].Calls.at(save);
  const auto from =
      std::find_if(calls.begin(), calls.end(), [&](const CallSeen& call) { return call.Kind == after; });
  const auto call = std::find_if(from, calls.end(), [&](const CallSeen& seen) { return seen.Kind == kind; });
  ASSERT_NE(call, calls.end());
  RunPlan failing = plan;
  failing.Injected =
      Injection{0, save, static_cast<std::size_t>(call - calls.begin()), fault, Stop::None, {}};
  SimulatedRun run;
  runOnce(run, failing);
  const std::vector<SaveRecord>& saves = run.Copies[0].Saves;
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(outcomeName(saves[0].Outcome.Result), first);
  EXPECT_EQ(outcomeName(saves[1].Outcome.Result), second);
  EXPECT_EQ(fileAt(SettingsPath), saves[1].Content);
  const std::vector<std::string> found = broken(run);
  EXPECT_TRUE(found.empty()) << report(run, found, std::string(primitiveName(kind)) + " fails");
}

// The writes of a rewrite in place are flushed before its close: an error
// that the close reports takes nothing back. Told as failed, the run would
// go on knowing the old bytes, and every later save there would fail.
TEST(SimulatedSaves, ARewriteInPlaceWhoseCloseFailsIsToldAsSaved) {
  expectTwoSaves("a folder that takes no new file (rewritten in place)", 0, Primitive::OpenForRewrite,
                 Primitive::CloseFile, Fault::Error, "lasting", "lasting");
}

// The next schedule of the enumeration after a run: false when none is left.
bool advance(Explorer& explorer) {
  while (!explorer.Points.empty()) {
    const Explorer::Point& point = explorer.Points.back();
    const std::size_t next = point.Taken + 1;
    if (next < point.Options && (point.Free || point.UsedBefore < explorer.Bound)) {
      explorer.Prefix.clear();
      for (std::size_t i = 0; i + 1 < explorer.Points.size(); ++i) {
        explorer.Prefix.push_back(explorer.Points[i].Taken);
      }
      explorer.Prefix.push_back(next);
      explorer.Points.clear();
      explorer.Used = 0;
      return true;
    }
    explorer.Points.pop_back();
  }
  return false;
}

// Runs every schedule of the plan with at most bound counted switches.
void enumerate(Findings& findings, const RunPlan& plan, int bound, const std::string& name) {
  Explorer explorer;
  explorer.Bound = bound;
  std::size_t schedule = 0;
  do {
    SimulatedRun run;
    run.Plan = plan;
    run.Choices = std::move(explorer);
    execute(run);
    check(findings, run, name + ", schedule " + std::to_string(++schedule));
    explorer = std::move(run.Choices);
  } while (advance(explorer));
}

// A rewrite in place flushes the file's bytes, but the file's name is the
// directory's, which an earlier save may have given it without being able to
// flush it (told as unsure): the rewrite cannot be told as lasting then.
TEST(SimulatedSaves, ARewriteInPlaceUnderANameNotOnTheDiskIsToldAsUnsure) {
  // The second save's rename is refused: it rewrites the file in place.
  expectTwoSaves("a folder that cannot be read (no folder lock, no flush)", 1, Primitive::ExchangeFiles,
                 Primitive::ExchangeFiles, Fault::Refused, "unsure", "unsure");
}

// A hand edit appended while the file is rewritten in place, after the last
// look at it, may be lost, but leaves no line cut short behind the new
// content: the rewrite cuts the file to the new length, a longer one too.
TEST(SimulatedSaves, AHandEditDuringARewriteInPlaceLeavesNoLineCutShort) {
  Findings findings;
  enumerate(findings,
            planFor(stateNamed(startingStates(), "a folder that takes no new file (rewritten in place)"), 1,
                    1, HandEditKind::Append),
            1, "one copy and a hand edit");
  EXPECT_EQ(findings.Broken, 0u) << findings.Reports;
}

}  // namespace

// ---- Every schedule, stop and fault ----------------------------------------------------

namespace {

// Runs the plan once with nothing failing, then once with each of makeFor's
// injections at each call of the first copy's first save.
// How many calls and injections there were.
struct InjectionCounts {
  std::size_t Calls = 0;
  std::size_t Injections = 0;
};

void injectAtEveryCall(Findings& findings, InjectionCounts& counts, const RunPlan& plan,
                       std::vector<Injection> (*makeFor)(std::size_t call, const CallSeen& seen)) {
  SimulatedRun probe;
  runOnce(probe, plan);
  check(findings, probe, "nothing failing");
  if (probe.Copies[0].Calls.empty()) {
    return;
  }
  const std::vector<CallSeen> calls = probe.Copies[0].Calls.front();
  counts.Calls += calls.size();
  for (std::size_t call = 0; call < calls.size(); ++call) {
    for (const Injection& injection : makeFor(call, calls[call])) {
      ++counts.Injections;
      SimulatedRun run;
      RunPlan injected = plan;
      injected.Injected = injection;
      runOnce(run, injected);
      check(findings, run, "at call " + std::to_string(call + 1) + " of the first save");
    }
  }
}

std::vector<Injection> stopsAt(std::size_t call, const CallSeen&) {
  std::vector<Injection> stops{{0, 0, call, Fault::None, Stop::Kill, {}}};
  for (KeptNames names : {KeptNames::None, KeptNames::Last, KeptNames::All}) {
    for (bool bytes : {false, true}) {
      stops.push_back({0, 0, call, Fault::None, Stop::Crash, {names, bytes}});
    }
  }
  return stops;
}

std::vector<Injection> faultsAt(std::size_t call, const CallSeen& seen) {
  std::vector<Injection> faults;
  for (std::size_t i = 0; i < seen.FaultCount; ++i) {
    faults.push_back({0, 0, call, seen.Faults[i], Stop::None, {}});
  }
  return faults;
}

TEST(SimulatedSaves, EveryScheduleOfCopiesSavingAtOnce) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  struct Scenario {
    const char* State;
    std::size_t Copies;
    int Saves;
    HandEditKind Edit;
    int Bound;
  };
  std::vector<Scenario> scenarios = {
      {"an ordinary folder", 2, 1, HandEditKind::None, 2},
      {"an ordinary folder", 3, 1, HandEditKind::None, 2},
      {"an ordinary folder", 2, 2, HandEditKind::None, 2},
      {"an ordinary folder", 2, 1, HandEditKind::Append, 2},
      {"an ordinary folder", 1, 2, HandEditKind::Replace, 2},
      {"the lock file a directory", 3, 1, HandEditKind::None, 2},
      {"the lock file a directory", 2, 2, HandEditKind::None, 2},
      {"the file the sticky folder's owner's, writable by all (rewritten in place)", 2, 1,
       HandEditKind::Append, 2},
      {"the file the sticky folder's owner's, writable by all (rewritten in place)", 1, 2,
       HandEditKind::Replace, 2},
      {"a folder that takes no new file (rewritten in place)", 2, 1, HandEditKind::Append, 2},
      {"a folder that takes no new file, a preset deleted (rewritten shorter)", 2, 1, HandEditKind::None, 2},
      {"a file with a line the program cannot read", 2, 1, HandEditKind::None, 2},
  };
  std::size_t states = 0;
  for (const StartingState& state : startingStates()) {
    scenarios.push_back({state.Name.c_str(), 2, 1, HandEditKind::None, 1});
    ++states;
  }
  for (const Scenario& scenario : scenarios) {
    const StartingState& state = stateNamed(startingStates(), scenario.State);
    enumerate(findings, planFor(state, scenario.Copies, scenario.Saves, scenario.Edit), scenario.Bound,
              std::to_string(scenario.Copies) + " copies, " + std::to_string(scenario.Saves) +
                  " saves each, " + std::string(handEditName(scenario.Edit)) + ", at most " +
                  std::to_string(scenario.Bound) + " switches");
  }
  expectNoneBroken(findings,
                   "schedules with at most two switches (" + std::to_string(states) + " starting states)",
                   start);
}

TEST(SimulatedSaves, AStopAtEveryCallOfASave) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  InjectionCounts counts;
  for (const StartingState& state : startingStates()) {
    RunPlan plan = planFor(state, 1, 1);
    plan.Recover = true;
    injectAtEveryCall(findings, counts, plan, stopsAt);
  }
  expectNoneBroken(findings,
                   std::to_string(counts.Injections) + " stops (a kill, and a power loss six ways) at " +
                       std::to_string(counts.Calls) + " calls of saves",
                   start);
}

TEST(SimulatedSaves, EveryFaultAtEveryCallOfASave) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  InjectionCounts counts;
  for (const StartingState& state : startingStates()) {
    injectAtEveryCall(findings, counts, planFor(state, 1, 2), faultsAt);
  }
  expectNoneBroken(
      findings,
      std::to_string(counts.Injections) + " faults at " + std::to_string(counts.Calls) + " calls of saves",
      start);
}

// How many seeded random schedules run, and every how manieth state made
// from its parts: fewer under the sanitizers, which make each run slower,
// and under Wine, where each hand-over between the copies' threads is.
#if defined(__SANITIZE_ADDRESS__) || defined(HOIKU_SIMULATED_FEWER_RUNS)
constexpr bool FewerRuns = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool FewerRuns = true;
#else
constexpr bool FewerRuns = false;
#endif
#else
constexpr bool FewerRuns = false;
#endif
constexpr std::uint64_t RandomSchedules = FewerRuns ? 1500 : 8000;
constexpr std::size_t EveryStateMade = FewerRuns ? 5 : 1;

// A seeded random run: a starting state (listed, or made from its parts in
// either semantics), two or three copies saving once or twice, maybe a move
// of another program, maybe a fault or a stop at a random call, and a random
// schedule, all drawn from the seed.
void runSeeded(SimulatedRun& run, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::vector<StartingState>& listed = startingStates();
  const std::vector<StartingState>& made = generatedStates();
  const std::size_t drawn = static_cast<std::size_t>(random() % (listed.size() + made.size()));
  const StartingState& state = drawn < listed.size() ? listed[drawn] : made[drawn - listed.size()];
  const std::size_t copies = 2 + random() % 2;
  const int saves = 1 + static_cast<int>(random() % 2);
  const HandEditKind edit =
      random() % 2 == 0 ? EveryHandEdit[random() % std::size(EveryHandEdit)] : HandEditKind::None;
  run.Plan = planFor(state, copies, saves, edit);
  run.Plan.RandomInjection = random() % 2 == 0;
  run.Plan.Recover = true;
  run.Choices.Random.emplace(random());
  execute(run);
}

// Seeded random runs beyond the enumeration. A seed is run again alone by
// HOIKU_SIMULATED_SEED=<seed>, and does the same again.
TEST(SimulatedSaves, SeededRandomSchedules) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  std::uint64_t first = 1;
  std::uint64_t last = RandomSchedules;
  if (const char* chosen = std::getenv("HOIKU_SIMULATED_SEED")) {
    first = last = std::strtoull(chosen, nullptr, 10);
  }
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    SimulatedRun run;
    runSeeded(run, seed);
    check(findings, run,
          "seed " + std::to_string(seed) + " (HOIKU_SIMULATED_SEED=" + std::to_string(seed) + ")");
  }
  expectNoneBroken(findings, "seeded random schedules", start);
  SimulatedRun once;
  SimulatedRun again;
  runSeeded(once, last);
  runSeeded(again, last);
  EXPECT_EQ(once.Trace, again.Trace) << "seed " << last;
  EXPECT_EQ(report(once, {}, ""), report(again, {}, "")) << "seed " << last;
}

}  // namespace

// ---- Starting states made from their parts, other programs, both semantics -------------

namespace {

// Every starting state made from its parts, in both semantics: a stop at
// every call of one copy's save (and a fresh copy after it), every fault at
// every call of the first of two saves, and two copies saving at once under
// every schedule with at most one switch.
TEST(SimulatedSaves, StatesMadeFromTheirPartsInBothSemantics) {
  for (bool windows : {false, true}) {
    const Clock::time_point start = Clock::now();
    Findings findings;
    InjectionCounts counts;
    std::size_t states = 0;
    for (std::size_t i = 0; i < generatedStates().size(); ++i) {
      const StartingState& state = generatedStates()[i];
      if (state.Windows != windows || i % EveryStateMade != 0) {
        continue;
      }
      ++states;
      RunPlan stops = planFor(state, 1, 1);
      stops.Recover = true;
      injectAtEveryCall(findings, counts, stops, stopsAt);
      injectAtEveryCall(findings, counts, planFor(state, 1, 2), faultsAt);
      enumerate(findings, planFor(state, 2, 1), 1, "2 copies saving once, at most 1 switch");
    }
    expectNoneBroken(findings,
                     std::string(windows ? "Windows" : "POSIX") + ": " + std::to_string(states) +
                         " states made from their parts, " + std::to_string(counts.Injections) +
                         " stops and faults at " + std::to_string(counts.Calls) +
                         " calls, and their schedules",
                     start);
  }
}

// Where every other program lets go of a file within HeldRetryMs, each save
// that reaches the file without them reaches it with them: a moment's hold
// is waited out, never taken for a refusal.
TEST(SimulatedSaves, OtherProgramsThatLetGoInTimeFailNoSave) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  std::size_t compared = 0;
  std::size_t failed = 0;
  std::string failures;
  for (const StartingState& state : generatedStates()) {
    if (state.LetsGoInTime.empty()) {
      continue;
    }
    // One copy saving twice: with two, the other programs' holds change
    // which copy goes first, and so what each knows.
    SimulatedRun alone;
    SimulatedRun watched;
    runOnce(alone, planFor(stateNamed(generatedStates(), state.LetsGoInTime), 1, 2));
    runOnce(watched, planFor(state, 1, 2));
    check(findings, watched, "one copy, nothing failing");
    const std::vector<SaveRecord>& without = alone.Copies[0].Saves;
    const std::vector<SaveRecord>& with = watched.Copies[0].Saves;
    for (std::size_t i = 0; i < without.size() && i < with.size(); ++i) {
      ++compared;
      if (reachedFile(without[i].Outcome.Result) && !reachedFile(with[i].Outcome.Result) && ++failed <= 20) {
        failures +=
            state.Name + ": save " + std::to_string(i + 1) + " " + outcomeName(with[i].Outcome.Result) + "\n";
      }
    }
  }
  expectNoneBroken(findings, std::to_string(compared) + " saves beside programs that let go in time", start);
  EXPECT_EQ(failed, 0u) << failed << " of " << compared
                        << " saves failed that reach the file alone; the first:\n"
                        << failures;
}

// Each move of another program (a line appended, a file renamed over it, a
// line rewritten in place, the file renamed away or removed) at every point
// of one copy's save and of two copies' saves.
TEST(SimulatedSaves, EveryMoveOfAnotherProgramAtEveryPoint) {
  const Clock::time_point start = Clock::now();
  Findings findings;
  std::vector<const StartingState*> states;
  for (const char* name :
       {"an ordinary folder",
        "a file system that cannot exchange two names (the last look, then a rename over the file)",
        "a folder that takes no new file (rewritten in place)",
        "the file the sticky folder's owner's, writable by all (rewritten in place)",
        "a file system without hard links (copies by bytes)"}) {
    states.push_back(&stateNamed(startingStates(), name));
  }
  for (const char* name : {"Windows: a folder, a file, no other program",
                           "Windows: a folder, a file, a watcher of every file holding it 100 ms",
                           "Windows: a folder that takes no new file, a file, no other program"}) {
    states.push_back(&stateNamed(generatedStates(), name));
  }
  for (const StartingState* state : states) {
    for (HandEditKind edit : EveryHandEdit) {
      enumerate(findings, planFor(*state, 1, 1, edit), 2, "1 copy, at most 2 switches");
      enumerate(findings, planFor(*state, 2, 1, edit), 1, "2 copies, at most 1 switch");
    }
  }
  expectNoneBroken(findings,
                   std::to_string(states.size()) + " states, " + std::to_string(std::size(EveryHandEdit)) +
                       " moves of another program at every point",
                   start);
}

}  // namespace
