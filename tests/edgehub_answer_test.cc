// The check-in answer applied to the data directory and the records: the
// flag files by the data directory's rules, the processing flags, the extra
// text, the activation, the account and the self-update counter.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/datadir.h"
#include "core/crypto/protect.h"
#include "edgehub/service/answer.h"
#include "testutil.h"

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The flag files the answer may touch.
static const char *const kFlagFiles[] = {datadir::kOptimizePixel, datadir::kOptimizePixel1, datadir::kRetainPixel,
                                         datadir::kNoProcessing,  datadir::kStrictAnon,      datadir::kNonStrict,
                                         datadir::kAnon,          datadir::kStrictPseud};

// Reads each flag file that exists into a map keyed by its name. A file that is absent stays out
// of the map, so comparing with a row's expected map tells an absent file from an empty one (the
// "-N 2" row keeps an empty kRetainPixel).
static Files flagFiles(const std::string &dir) {
  Files out;
  for (const char *name : kFlagFiles)
    if (fs::exists(dir + "/" + name)) out[name] = getFile(dir + "/" + name);
  return out;
}

// Writes each name and content pair into dir. This sets up a row's files before any answer is
// applied.
static void putFiles(const std::string &dir, const Files &files) {
  for (const auto &f : files) putFile(dir + "/" + f.first, f.second);
}

TEST(CheckInAnswer, ParsesPairs) {
  Memory pool(16);
  KeyValues<char> map;
  // The input covers a repeated key, a value that holds '=', a key without '=', a percent sequence
  // and an empty key, each separated by '&'.
  parseKeyValueAnswer("a=1&b=x=y&c&a=2&d=%41&=e", map, &pool);
  EXPECT_STREQ(map.get("a", nullptr), "2");    // a later pair wins
  EXPECT_STREQ(map.get("b", nullptr), "x=y");  // the value keeps further '='
  EXPECT_STREQ(map.get("c", nullptr), "");     // no '=': the empty value
  EXPECT_STREQ(map.get("d", nullptr), "%41");  // no percent decoding
  // An empty key is stored and looked up like any other key.
  EXPECT_STREQ(map.get("", nullptr), "e");
  // A key that was never given returns the default argument, here nullptr.
  EXPECT_EQ(map.get("f", nullptr), nullptr);
}

// What the installer writes ("yes" and a line end) and what the answer
// writes ("heartbeat").
static const std::string Y = "yes\n", H = "heartbeat";

// One row of the flag test. It holds the files before, the -N option, the answers applied in
// order, and then the flag files, the four processing flags and the check-in extra text expected
// after the last answer.
struct FlagCase {
  const char *what;
  Files before;
  int option;  // -N mode given on the command line (0: none)
  std::vector<const char *> answers;
  Files after;
  // Compared with the state's atomics after every answer of the row has been applied.
  bool anonymise, optimise, retain, useFiles;
  const char *extra;
};

// Each row: files before, answers, flag files, processing flags and extra
// text after. The export conditions hold (export directory, no HL7 input,
// interface type 0) and the worker count is 2.
TEST(CheckInAnswer, FlagFilesFlagsAndExtraText) {
  using namespace datadir;
  // Contents matter as well as names. A heartbeat-written file (H) and an installer file (Y) with
  // the same name are different entries, which is how rows check that only heartbeat files are
  // deleted.
  const FlagCase cases[] = {
      {"no key: the default code D clears the service's own flags, keeps optimise",
       {{kNoProcessing, H}, {kStrictAnon, H}, {kNonStrict, H}, {kAnon, H}, {kOptimizePixel, H}}, 0, {"x=1"},
       {{kOptimizePixel, H}}, false, true, false, false, ", Skyvar Image Processing (Optimization), 2 workers"},
      {"D keeps installer flags and only deletes heartbeat ones",
       {{kStrictAnon, Y}, {kOptimizePixel1, Y}}, 0, {"optimize=D"},
       {{kStrictAnon, Y}, {kOptimizePixel1, Y}}, false, true, false, true,
       ", Skyvar Image Processing (Deflation), 2 workers"},
      {"O beside an installer optimizePixel1: the heartbeat file wins",
       {{kOptimizePixel1, Y}}, 0, {"optimize=O"},
       {{kOptimizePixel, H}, {kOptimizePixel1, Y}}, false, true, false, false,
       ", Skyvar Image Processing (Optimization), 2 workers"},
      {"R after O: retain wins, the heartbeat optimise goes",
       {}, 0, {"optimize=O", "optimize=R"},
       {{kRetainPixel, H}}, false, false, true, false,
       ", Skyvar Image Processing + Retain original Pixel Data, 2 workers"},
      {"d replaces retain and a heartbeat optimise",
       {{kRetainPixel, H}, {kOptimizePixel, H}}, 0, {"optimize=d"},
       {{kOptimizePixel1, H}}, false, true, false, true, ", Skyvar Image Processing (Deflation), 2 workers"},
      {"d keeps an installer optimise; the heartbeat deflate wins",
       {{kOptimizePixel, Y}}, 0, {"optimize=d"},
       {{kOptimizePixel, Y}, {kOptimizePixel1, H}}, false, true, false, true,
       ", Skyvar Image Processing (Deflation), 2 workers"},
      {"O after d: deflate (heartbeat) goes",
       {}, 0, {"optimize=d", "optimize=O"},
       {{kOptimizePixel, H}}, false, true, false, false, ", Skyvar Image Processing (Optimization), 2 workers"},
      {"N clears every flag, the command line's too",
       {{kOptimizePixel, H}}, 1, {"optimize=N"},
       {{kOptimizePixel, H}, {kNoProcessing, H}}, false, false, false, false, ", No Skyvar Image Processing"},
      {"a later code lifts N",
       {}, 3, {"optimize=N", "optimize=D"},
       {}, false, false, true, false, ", Skyvar Image Processing + Retain original Pixel Data, 2 workers"},
      {"OA: strict anonymisation, optimised",
       {}, 0, {"optimize=OA"},
       {{kOptimizePixel, H}, {kStrictAnon, H}, {kAnon, H}}, true, true, false, false,
       ", anonymization for export (strict,optimized), 2 workers"},
      {"OAN with an installer strict_anon: non-strict",
       {{kStrictAnon, Y}}, 0, {"optimize=OAN"},
       {{kOptimizePixel, H}, {kStrictAnon, Y}, {kAnon, H}, {kNonStrict, H}}, true, true, false, false,
       ", anonymization for export (non-strict,optimized), 2 workers"},
      {"OAN after OA: the heartbeat strict_anon goes, so no NS",
       {}, 0, {"optimize=OA", "optimize=OAN"},
       {{kOptimizePixel, H}, {kAnon, H}}, true, true, false, false,
       ", anonymization for export (non-strict,optimized), 2 workers"},
      {"OA with pseudonymisation",
       {{kStrictPseud, Y}}, 0, {"optimize=OA"},
       {{kOptimizePixel, H}, {kStrictAnon, H}, {kAnon, H}, {kStrictPseud, Y}}, true, true, false, false,
       ", anonymization for export (pseudynomization,optimized), 2 workers"},
      {"dA: deflated",
       {}, 0, {"optimize=dA"},
       {{kOptimizePixel1, H}, {kStrictAnon, H}, {kAnon, H}}, true, true, false, true,
       ", anonymization for export (strict,deflated), 2 workers"},
      {"-N 1 without processing files: original pixels",
       {}, 1, {"optimize=D"},
       {}, true, false, false, false, ", anonymization for export (non-strict,original), 2 workers"},
      {"OY on -N 1 switches anonymisation off",
       {}, 1, {"optimize=OY"},
       {{kOptimizePixel, H}}, false, true, false, false, ", Skyvar Image Processing (Optimization), 2 workers"},
      {"a later answer without Y switches it on again",
       {}, 1, {"optimize=OY", "optimize=O"},
       {{kOptimizePixel, H}}, true, true, false, false,
       ", anonymization for export (non-strict,optimized), 2 workers"},
      {"an empty code deletes noProcessing but not ANON",
       {{kNoProcessing, H}, {kAnon, H}, {kStrictAnon, H}}, 0, {"optimize= "},
       {{kAnon, H}}, true, false, false, false, ", anonymization for export (non-strict,original), 2 workers"},
      {"-N 4: optimise with deflate from the command line",
       {}, 4, {"optimize=D"},
       {}, false, true, false, true, ", Skyvar Image Processing (Deflation), 2 workers"},
      {"-N 2 and an empty installer flag file, which does not count",
       {{kRetainPixel, ""}}, 2, {"optimize=D"},
       {{kRetainPixel, ""}}, false, true, false, false, ", Skyvar Image Processing (Optimization), 2 workers"},
  };
  // Each row starts in a fresh temporary data directory, so files left by one row never reach the
  // next.
  for (const FlagCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    putFiles(data.path(), c.before);
    EdgeConfig config;
    EdgeState state;
    // A non-empty export directory, no HL7 input directory and the default interface type meet the
    // export conditions, so the extra text is rebuilt (see ExtraTextOnlyForFileExport).
    copyBounded(config.exportDir, "/export", sizeof config.exportDir);
    config.workerCount = 2;
    // The option number sets one option and its live flag together: 1 anonymise, 2 optimise, 3
    // retain, 4 useFiles; 0 sets none. For example, "a later code lifts N" uses 3, so after N and
    // then D the state shows retain again.
    state.anonymiseOption = state.anonymise = c.option == 1;
    state.optimiseOption = state.optimise = c.option == 2;
    state.retainOption = state.retain = c.option == 3;
    state.useFilesOption = state.useFiles = c.option == 4;
    // Answers are applied in order to the same state and directory, so a later answer sees the
    // files an earlier one left. Each call must return 0.
    for (const char *answer : c.answers) EXPECT_EQ(applyCheckInAnswer(config, state, data.c_str(), answer), 0);
    EXPECT_EQ(flagFiles(data.path()), c.after);
    EXPECT_EQ(state.anonymise.load(), c.anonymise);
    EXPECT_EQ(state.optimise.load(), c.optimise);
    EXPECT_EQ(state.retain.load(), c.retain);
    EXPECT_EQ(state.useFiles.load(), c.useFiles);
    EXPECT_STREQ(config.checkInExtra, c.extra);
  }
}

// The extra text is rebuilt only while the export conditions hold.
TEST(CheckInAnswer, ExtraTextOnlyForFileExport) {
  // One row per combination of export directory, HL7 input directory and interface type. The last
  // three rows each break one export condition.
  struct Row {
    const char *exportDir, *hl7Input;
    int interfaceType;
    const char *extra;
  };
  const Row rows[] = {
      {"/export", "", kInterfaceNone, ", Skyvar Image Processing (Optimization), 1 workers"},
      {"/export", "", kInterfaceReportExport, ", Skyvar Image Processing (Optimization), 1 workers"},
      {"", "", kInterfaceNone, "before"},
      {"/export", "/hl7in", kInterfaceNone, "before"},
      {"/export", "", kInterfaceCentricity, "before"},
  };
  // A fresh directory, config and state for each row, so a rebuilt text from one row cannot carry
  // into the next.
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.exportDir) + "|" + r.hl7Input + "|" + std::to_string(r.interfaceType));
    TempDir data;
    EdgeConfig config;
    EdgeState state;
    copyBounded(config.exportDir, r.exportDir, sizeof config.exportDir);
    copyBounded(config.hl7InputDir, r.hl7Input, sizeof config.hl7InputDir);
    // Seeding "before" makes a row where the text is not rebuilt show it unchanged.
    copyBounded(config.checkInExtra, "before", sizeof config.checkInExtra);
    state.interfaceType = r.interfaceType;
    applyCheckInAnswer(config, state, data.c_str(), "optimize=O");
    EXPECT_STREQ(config.checkInExtra, r.extra);
  }
}

// Stored picks how displayName.txt is written before the answer; NameAfter picks what the test
// expects of it afterwards.
enum Stored { kNone, kCurrent, kLegacy };
enum NameAfter { kAbsent, kUnchanged, kCurrentForm };

// One row of the identity test. The fields set the activation file's form and age, the interface
// type and POST.sh, the answer, and the expected display name, account file and noProcessing file.
struct IdentityCase {
  const char *what;
  Stored stored;         // displayName.txt before: absent, current or legacy form of "Old Clinic"
  int ageSeconds;        // its age
  int interfaceType;
  bool postScript;       // POST.sh holds data
  const char *answer;
  NameAfter nameAfter;
  const char *name;      // the plain name displayName.txt holds after (kCurrentForm)
  bool accountWritten;   // acct.txt holds the legacy form of "acct-77"
  bool restApplied;      // noProcessing.txt written by the answer's code N
};

// Activation, deactivation and account.
TEST(CheckInAnswer, DisplayNameDeactivationAndAccount) {
  // The flag names in the answers show how the rows split. Only act=N, with no display_name, on an
  // activation older than 60 seconds deletes the file and leaves the code N unapplied. acct is
  // written only with a nonzero interface type or a POST.sh that holds data, and is trimmed like
  // display_name.
  const IdentityCase cases[] = {
      {"a new display name is stored protected", kNone, 0, 0, false, "display_name= New Clinic &optimize=N",
       kCurrentForm, "New Clinic", false, true},
      {"the same name leaves the file untouched", kCurrent, 120, 0, false, "display_name=Old Clinic&optimize=N",
       kUnchanged, nullptr, false, true},
      {"another name replaces it", kCurrent, 120, 0, false, "display_name=Other&optimize=N", kCurrentForm, "Other",
       false, true},
      {"a legacy name is rewritten in the current form", kLegacy, 120, 0, false,
       "display_name=Old Clinic&optimize=N", kCurrentForm, "Old Clinic", false, true},
      {"act=N deactivates an older activation and applies nothing else", kCurrent, 120, 3, false,
       "act=N&acct=acct-77&optimize=N", kAbsent, nullptr, false, false},
      {"act=N deactivates a legacy activation", kLegacy, 120, 0, false, "act=N&optimize=N", kAbsent, nullptr, false,
       false},
      {"act=N within 60 seconds of the activation deletes nothing", kCurrent, 0, 3, false,
       "act=N&acct=acct-77&optimize=N", kUnchanged, nullptr, true, true},
      {"act=N with a display name does not deactivate", kCurrent, 120, 0, false,
       "act=N&display_name=Old Clinic&optimize=N", kUnchanged, nullptr, false, true},
      {"act other than N does not deactivate", kCurrent, 120, 0, false, "act=NN&optimize=N", kUnchanged, nullptr,
       false, true},
      {"the account is kept with an interface", kCurrent, 120, 3, false, "acct= acct-77 &optimize=N", kUnchanged,
       nullptr, true, true},
      {"the account is kept with POST.sh", kCurrent, 120, 0, true, "acct=acct-77&optimize=N", kUnchanged, nullptr,
       true, true},
      {"no interface, no POST.sh: no account", kCurrent, 120, 0, false, "acct=acct-77&optimize=N", kUnchanged,
       nullptr, false, true},
  };
  const std::string name = datadir::kDisplayName;
  for (const IdentityCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    const std::string path = data / name;
    // The display-name file is written in the chosen form, then backdated by ageSeconds. An age of
    // 0 keeps the file within the 60-second window.
    if (c.stored != kNone) {
      putFile(path, c.stored == kCurrent ? protectText("Old Clinic") : protectTextLegacy("Old Clinic"));
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(c.ageSeconds));
    }
    if (c.postScript) putFile(data / datadir::kPostScript, "#!/bin/sh\n");
    // Read before the answer so that kUnchanged compares the file's bytes exactly.
    const std::string before = getFile(path);
    EdgeConfig config;
    EdgeState state;
    state.interfaceType = c.interfaceType;
    applyCheckInAnswer(config, state, data.c_str(), c.answer);

    switch (c.nameAfter) {
      case kAbsent: EXPECT_FALSE(fs::exists(path)); break;
      case kUnchanged: EXPECT_EQ(getFile(path), before); break;
      // The current protected form starts with '~', unprotects to the plain name, and does not
      // hold the plain name anywhere in its bytes.
      case kCurrentForm: {
        const std::string stored = getFile(path);
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored[0], '~');
        EXPECT_STREQ(unprotectText(stored.c_str()), c.name);
        EXPECT_EQ(stored.find(c.name), std::string::npos);
        break;
      }
    }
    const std::string account = getFile(data / datadir::kAccount);
    if (c.accountWritten) {
      ASSERT_FALSE(account.empty());
      // The account is expected in the legacy form, so its first character is not '~'.
      // unprotectText still recovers it, so it reads both forms.
      EXPECT_NE(account[0], '~');
      EXPECT_STREQ(unprotectText(account.c_str()), "acct-77");
      EXPECT_EQ(account.find("acct-77"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(data / datadir::kAccount));
    }
    // noProcessing.txt comes only from the answer's code N. Its absence in the deactivating rows
    // shows that those answers stop before applying anything else.
    EXPECT_EQ(fs::exists(data / datadir::kNoProcessing), c.restApplied);
  }
}

// The self-update comes with the 19th answer after start and then with
// every 19th, with the offered and the stored versions; never without -U.
TEST(CheckInAnswer, SelfUpdateEveryNineteenthAnswer) {
  // These are statics because the hook assigned to selfUpdate is a lambda without captures. It can
  // only record into storage it does not capture.
  static std::vector<int> fired;
  static std::vector<std::string> seen;
  static int answerNumber;
  // The real hook is kept and put back at the end, so later tests use it again.
  auto *saved = selfUpdate;
  selfUpdate = [](const EdgeConfig &, const EdgeState &, const ItemVersions &offered, const ItemVersions &stored) {
    fired.push_back(answerNumber);
    seen.push_back(std::string(offered.edgehub) + " " + offered.storescp + " " + offered.dictionary + " / " +
                   stored.edgehub + " " + stored.storescp + " " + stored.dictionary);
  };
  TempDir data;
  // The stored edgehub version has a leading space and a line end. The expected text at 583 shows
  // it read as "20240101:10". An empty storescp version, an empty offered storescpVer and an
  // absent dictionary version all show as "0".
  putFile(data / datadir::kEdgehubVersion, " 20240101:10\n");
  putFile(data / datadir::kStorescpVersion, "");
  EdgeConfig config;
  // With the counter at 1, the update fires at answers 19 and 38 of 40. With the counter at 0, it
  // never fires; 0 stands for running without -U.
  for (int counterAtStart : {1, 0}) {
    fired.clear();
    seen.clear();
    EdgeState state;
    // The counter is global, so each pass sets it explicitly before its 40 answers.
    selfUpdateCounter = counterAtStart;
    for (answerNumber = 1; answerNumber <= 40; ++answerNumber)
      applyCheckInAnswer(config, state, data.c_str(), "edgehubVer=20250101:00&storescpVer=&optimize=D");
    if (counterAtStart == 1) {
      EXPECT_EQ(fired, (std::vector<int>{19, 38}));
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], "20250101:00 0 0 / 20240101:10 0 0");
    } else {
      EXPECT_TRUE(fired.empty());
    }
  }
  // A deactivating answer returns before it counts.
  selfUpdateCounter = 19;
  fired.clear();
  // A current-form activation older than 60 seconds, so that act=N in the answer deactivates.
  putFile(data / datadir::kDisplayName, protectText("Old Clinic"));
  fs::last_write_time(data / datadir::kDisplayName, fs::file_time_type::clock::now() - std::chrono::seconds(120));
  EdgeState state;
  applyCheckInAnswer(config, state, data.c_str(), "act=N");
  EXPECT_TRUE(fired.empty());
  // The counter must stay at 19. Had the answer counted, this would have been the 19th and the
  // update would have fired.
  EXPECT_EQ(selfUpdateCounter.load(), 19);
  // Restoring both the hook and the counter keeps this test's setup out of any test that runs
  // after it.
  selfUpdate = saved;
  selfUpdateCounter = 0;
}
