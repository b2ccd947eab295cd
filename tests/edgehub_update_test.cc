// The self-update's steps against the local HTTPS download server: the
// offered versions that count, the download tool, the dictionary check with
// the real dcmdump, cabinets through staging, and whole passes over the
// items with their signatures, stamps and backups.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/base/datadir.h"
#include "edgehub/road/process.h"
#include "edgehub/update/update.h"
#include "edgehub/service/versions.h"
#include "update_fixture.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The download server's certificate comes from the test CA.
void trustTestCa() { setenv("CURL_CA_BUNDLE", TestPki::get().path("ca.crt").c_str(), 1); }

// Entries of dir whose names start with prefix.
Strings entriesStartingWith(const std::string &dir, const std::string &prefix) {
  // Returns bare file names, not paths, and lists only the directory's own entries; a name shorter
  // than the prefix compares unequal and is left out. A directory that does not exist makes the
  // iterator throw.
  Strings out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) out.push_back(e.path().filename());
  return out;
}

// Reads the dictionary from the source tree on each call, so every caller gets its own unaltered
// copy to edit.
std::string shippedDictionary() { return getFile(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic"); }

// The dictionary with every line that holds one of the words dropped.
std::string dictionaryWithout(const Strings &words) {
  // A word matches anywhere in a line as plain text, so "(0035,1010)" drops every line holding
  // that tag. An empty word would match every line and leave nothing.
  std::istringstream in(shippedDictionary());
  std::string out;
  // Each kept line gets a newline, so a last line that had none gains one; with no words the
  // result is the whole dictionary.
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const std::string &w : words) drop = drop || line.find(w) != std::string::npos;
    if (!drop) out += line + "\n";
  }
  return out;
}

}  // namespace

// Only a version of digits and colons counts, and only when it sorts after
// the stamp; everything else is "0" and never calls for an item.
TEST(SelfUpdateVersions, OnlyUsableNewerVersionsCount) {
  // The longest version the check accepts; the last case shows that one more digit makes it "0".
  const std::string longest(kVersionMax, '9');
  const struct {
    std::string offered, stored, usable;
    int newer;
  } cases[] = {
      {"20250101:00", "20240101:10", "20250101:00", 1},
      {"20240101:10", "20240101:10", "20240101:10", 0},
      {"20231231:23", "20240101:10", "20231231:23", 0},
      {"0", "20240101:10", "0", 0},
      {"0", "0", "0", 0},
      {"", "0", "0", 0},
      {"1", "0", "1", 1},
      {"20250101:00", "", "20250101:00", 1},
      // texts that sort after the stamp but are no versions
      {"2025-01-01", "20240101:10", "0", 0},
      {"9x", "20240101:10", "0", 0},
      {"20250101:00 ", "20240101:10", "0", 0},
      {" 20250101:00", "20240101:10", "0", 0},
      {"99999999:99&fqdn=x", "20240101:10", "0", 0},
      {"../../etc", "0", "0", 0},
      {longest, "20240101:10", longest, 1},
      {longest + "9", "20240101:10", "0", 0},
  };
  // Each case checks both the normalised text and the newer test. "9x" sorts after the stamp as
  // text, yet it is refused and becomes "0", which is never newer. An empty stored stamp counts as
  // older than any version, while offered "" becomes "0".
  for (const auto &c : cases) {
    SCOPED_TRACE("offered |" + c.offered + "| stored |" + c.stored + "|");
    EXPECT_EQ(offeredVersion(c.offered.c_str()), c.usable);
    EXPECT_EQ(isNewerVersion(c.offered.c_str(), c.stored.c_str()), c.newer);
  }
  // A null offer is treated like an empty one and reads as "0".
  EXPECT_STREQ(offeredVersion(nullptr), "0");
}

// The tool directory is the directory of the program path prefix; the
// server setting may name a host and a port and nothing else.
TEST(SelfUpdatePlaces, ToolDirectoryAndUrls) {
  // Everything after the last slash is a name prefix and is cut off: "/opt/zorvik/site-" gives
  // "/opt/zorvik". A lone "/" stays "/", and an empty prefix gives an empty directory.
  const struct {
    const char *prefix, *toolDir;
  } dirs[] = {{"/opt/zorvik/", "/opt/zorvik"}, {"/opt/zorvik/site-", "/opt/zorvik"}, {"/", "/"},
              {"bin/", "bin"},                 {"", ""}};
  for (const auto &c : dirs) {
    EdgeConfig config;
    copyBounded(config.programPathPrefix, c.prefix, sizeof config.programPathPrefix);
    EXPECT_EQ(selfUpdateToolDir(config), c.toolDir) << c.prefix;
  }

  // The download-server setting is a file in the data directory, so each case writes it there or
  // leaves it out.
  TempDir data;
  const struct {
    const char *setting;  // null: no file
    const char *url;      // of "edgehub"; "" when the setting is refused
  } urls[] = {
      {nullptr, "https://download.zorvik.example/calvix_skyvar/pieces/edgehub"},
      {"", "https://download.zorvik.example/calvix_skyvar/pieces/edgehub"},
      {" updates.clinic-7.example\n", "https://updates.clinic-7.example/calvix_skyvar/pieces/edgehub"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/calvix_skyvar/pieces/edgehub"},
      {"evil.example/x?", ""},
      {"user@evil.example", ""},
      {"evil.example#", ""},
      {"http://evil.example", ""},
      {"two words", ""},
      {"-o.example", ""},
      {"host.example:", ""},
      {"host.example:0", ""},
      {"host.example:65536", ""},
      {"host.example:443:1", ""},
      {":443", ""},
  };
  // The file is removed before each case so that a setting from the case before cannot carry over.
  // No file and an empty file both give the default host. Spaces and a trailing newline around a
  // host are dropped, but a path, user, fragment, scheme, space, leading dash, empty port, port 0
  // or 65536, or a second colon refuses the setting.
  for (const auto &c : urls) {
    fs::remove(data / datadir::kDownloadServer);
    if (c.setting) putFile(data / datadir::kDownloadServer, c.setting);
    EXPECT_EQ(selfUpdateUrl(data.c_str(), "edgehub"), c.url) << (c.setting ? c.setting : "(none)");
  }
}

// Before each test the test CA is trusted and the site must have its keys and a running download
// server; the tests share the site's tools, data and tmp directories.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trustTestCa();
    ASSERT_TRUE(site.ok()) << "no keys or no download server";
  }
  // The first argument is the name prefix given to the program files; NamePrefix below passes
  // "site-".
  UpdateSite site{"", Programs::kStandIns};
};

// The download tool speaks HTTPS only, also after redirects, and leaves
// either the whole body under the target's name or nothing.
TEST_F(SelfUpdateTest, DownloadTool) {
  // The body is served under "item", and a 200000-byte piece serves the size limit case. Two
  // redirects lead to the same item, one over HTTPS and one over plain HTTP.
  const DownloadServer &server = site.server;
  const std::string body = "whole body\n" + std::string(70000, 'b');
  server.serve("item", body);
  server.serve("big", std::string(200000, 'g'));
  server.redirect("/to-https", server.url("/calvix_skyvar/pieces/item"));
  server.redirect("/to-http", server.plainUrl("/calvix_skyvar/pieces/item"));
  const std::string target = site.tmp / "target";
  const struct {
    const char *what;
    std::string url;
    unsigned long long maxBytes;
    bool written;
    const char *lastRequest;  // "" when nothing may reach the server
  } cases[] = {
      {"served", server.url("/calvix_skyvar/pieces/item"), 1 << 20, true, "GET /calvix_skyvar/pieces/item 200"},
      {"not there", server.url("/calvix_skyvar/pieces/none"), 1 << 20, false, "GET /calvix_skyvar/pieces/none 404"},
      {"plain HTTP", server.plainUrl("/calvix_skyvar/pieces/item"), 1 << 20, false, ""},
      {"redirected to HTTPS", server.url("/to-https"), 1 << 20, true, "GET /calvix_skyvar/pieces/item 200"},
      {"redirected to plain HTTP", server.url("/to-http"), 1 << 20, false, "GET /to-http 302"},
      {"larger than allowed", server.url("/calvix_skyvar/pieces/big"), 100000, false,
       "GET /calvix_skyvar/pieces/big 200"},
      {"no URL scheme", server.address() + "/calvix_skyvar/pieces/item", 1 << 20, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A stale target and a part file like one a killed run leaves are planted before each case.
    // The checks below show that a failed download removes the stale target and that every run
    // clears leftover part files.
    putFile(target, "stale target of an earlier try");
    putFile(site.tmp / ".target.part.AbC123", "left by a killed run");
    // The request count from before the case separates this case's requests from those of earlier
    // cases.
    const size_t before = server.requests().size();
    EXPECT_EQ(downloadFile(site.tools, c.url, target, c.maxBytes), c.written ? 1 : 0);
    // Success leaves exactly the served body under the target name; failure leaves no target at
    // all.
    if (c.written)
      EXPECT_EQ(getFile(target), body);
    else
      EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(entriesStartingWith(site.tmp.path(), ".target.part.").empty());
    const Strings requests = server.requests();
    // Plain HTTP and a URL without a scheme are refused before any request is made. A redirect to
    // plain HTTP logs only the 302, because the plain URL is never followed. The size limit is
    // enforced while receiving, since the oversized piece is logged as a 200.
    if (*c.lastRequest) {
      ASSERT_GT(requests.size(), before);
      EXPECT_EQ(requests.back(), c.lastRequest);
    } else {
      EXPECT_EQ(requests.size(), before);
    }
  }
  // A server whose certificate the trust store does not vouch for.
  setenv("CURL_CA_BUNDLE", TestPki::get().path("other-ca.crt").c_str(), 1);
  EXPECT_EQ(downloadFile(site.tools, server.url("/calvix_skyvar/pieces/item"), target, 1 << 20), 0);
  EXPECT_FALSE(fs::exists(target));
  // Trust is restored for the rest of the test; setenv changes the whole process.
  trustTestCa();
  // Given only a URL and no target, the tool exits with status 2.
  EXPECT_EQ(sh("'" + site.tools + "/download' '" + server.url("/x") + "' 2>/dev/null"), 2);
}

// A dictionary replaces dicom.dic only when the real dcmdump, reading it,
// finds every keyword of the probes at its tag.
TEST_F(SelfUpdateTest, DictionaryCheck) {
  // Every keyword that the processing probe asks for is checked.
  const char *const *checked = dictionaryCheckKeywords();
  // Both lists end at an empty string. The nested loop demands that each keyword of the processing
  // probe appears in the list the check uses.
  for (int i = 0; *kProcessKeywords[i]; ++i) {
    bool found = false;
    for (int j = 0; *checked[j]; ++j) found = found || strcmp(checked[j], kProcessKeywords[i]) == 0;
    EXPECT_TRUE(found) << kProcessKeywords[i];
  }
  // Swapping the two keywords keeps every keyword present but at the wrong tag, so a check on
  // names alone would pass it. replace throws if the text is not found, which fails the test.
  std::string swapped = shippedDictionary();
  auto replaceOnce = [&swapped](const std::string &what, const std::string &with) {
    swapped.replace(swapped.find(what), what.size(), with);
  };
  replaceOnce("(0010,0010)\tPN\tPatientName\t", "(0010,0010)\tPN\tPatientID\t");
  replaceOnce("(0010,0020)\tLO\tPatientID\t", "(0010,0020)\tLO\tPatientName\t");
  const struct {
    const char *what;
    std::string dictionary;
    int serves;
  } cases[] = {
      {"the shipped dictionary", shippedDictionary(), 1},
      {"an error page", "<html><body><h1>404 Not Found</h1></body></html>\n", 0},
      {"empty", "", 0},
      {"without the family's keywords", dictionaryWithout({"ZorvikConsumerFormat"}), 0},
      {"without the private block's plain form", dictionaryWithout({"(0035,1010)"}), 0},
      {"the patient's name and ID swapped", swapped, 0},
      {"no modality", dictionaryWithout({"\tModality\t"}), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each candidate is written under the new-dictionary name in the data directory and checked at
    // that path, as the self-update does.
    putFile(site.data + "/" + datadir::kDictionaryNew, c.dictionary);
    const std::string path = site.data + "/" + datadir::kDictionaryNew;
    EXPECT_EQ(dictionaryServesProbes(site.data.c_str(), site.tools.c_str(), path.c_str()), c.serves);
    // The check leaves no work files behind, whether it accepts the candidate or refuses it.
    EXPECT_TRUE(entriesStartingWith(site.data, ".dictcheck.").empty());
  }
}

// Accepted names begin with a letter or digit and may hold dots, dashes, underscores and pluses
// after that. A leading dot, dash or underscore is refused, and so are separators, whitespace,
// colons, non-ASCII bytes and a 129-character name.
TEST(SelfUpdateCabinet, PlainNames) {
  for (const char *name : {"pixscrub", "transcodr", "dcmdump", "libx.so.3", "a", "tool_2-b+c", "9"})
    EXPECT_EQ(isPlainName(name), 1) << name;
  const std::string tooLong(129, 'a');
  for (const char *name : {"", ".", "..", "../x", "a/b", "a\\b", ".hidden", "-rf", "_x", "a b", "a\tb", "é",
                           "xx\\x", "a:b", tooLong.c_str()})
    EXPECT_EQ(isPlainName(name), 0) << name;
}

// A staging directory is installed whole or not at all: every entry a plain
// file with a plain name. Installed files are executable and replace a link
// in the process directory instead of writing through it.
TEST_F(SelfUpdateTest, StagedFilesAreInstalledWholeOrNotAtAll) {
  // Each case starts with a staging directory holding tool-a and tool-b. The process directory
  // holds an old tool-a and a tool-b that is a link to a file outside, and each case then adds one
  // entry to staging.
  const std::string staging = site.tmp / "staging", dir = site.tmp / "proc", outside = site.tmp / "outside";
  const struct {
    const char *what;
    void (*add)(const std::string &staging, const std::string &outside);
    bool installed;
  } cases[] = {
      {"plain files", [](const std::string &, const std::string &) {}, true},
      {"a link", [](const std::string &s, const std::string &o) { fs::create_symlink(o, s + "/tool-c"); }, false},
      {"a directory", [](const std::string &s, const std::string &) { fs::create_directory(s + "/sub"); }, false},
      {"a hidden name", [](const std::string &s, const std::string &) { putFile(s + "/.profile", "x"); }, false},
      {"a name with a backslash", [](const std::string &s, const std::string &) { putFile(s + "/xx\\x", "x"); },
       false},
      {"a pipe", [](const std::string &s, const std::string &) { mkfifo((s + "/tool-p").c_str(), 0600); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging);
    fs::remove_all(dir);
    fs::create_directories(staging);
    fs::create_directories(dir);
    putFile(outside, "outside");
    putFile(staging + "/tool-a", "new a");
    putFile(staging + "/tool-b", "new b");
    putFile(dir + "/tool-a", "old a");
    fs::create_symlink(outside, dir + "/tool-b");
    // A single bad entry must refuse the whole staging directory, so tool-a and tool-b, though
    // plain, must stay as they were.
    c.add(staging, outside);
    EXPECT_EQ(installStagedFiles(staging, dir), c.installed ? 1 : 0);
    // The outside file never changes, so the link is replaced and never written through.
    EXPECT_EQ(getFile(outside), "outside");
    if (c.installed) {
      EXPECT_EQ(getFile(dir + "/tool-a"), "new a");
      EXPECT_EQ(getFile(dir + "/tool-b"), "new b");
      EXPECT_FALSE(fs::is_symlink(dir + "/tool-b"));
      // Installed files get mode 0755 whatever mode they had in staging.
      EXPECT_EQ(modeOf(dir + "/tool-a"), 0755u);
      EXPECT_EQ(modeOf(dir + "/tool-b"), 0755u);
    } else {
      EXPECT_EQ(getFile(dir + "/tool-a"), "old a");
      EXPECT_TRUE(fs::is_symlink(dir + "/tool-b"));
      // After a refusal the process directory holds just its two original entries: no new files
      // and no temporary ones.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
  }
  fs::remove_all(staging);
  fs::create_directories(staging);
  // A staging directory with no entries returns 0 rather than counting as a whole, empty install.
  EXPECT_EQ(installStagedFiles(staging, dir), 0);  // an empty cabinet installs nothing
}

// Cabinets are expanded into staging by the real cabextract; names that
// would lead out of it, or into sub-directories, stop the whole cabinet.
TEST_F(SelfUpdateTest, Cabinets) {
  // The cabinet is expanded straight into the tools directory, which stands as the process
  // directory here.
  const std::string proc = site.tools, cab = site.tmp / "pieces.cab";
  const std::string src = site.tmp / "src";
  fs::create_directories(src + "/sub");
  putFile(src + "/tool-a", "#!/bin/sh\necho a\n");
  putFile(src + "/tool-b", "b");
  putFile(src + "/sub/tool-c", "c");
  const struct {
    const char *what;
    std::string make;  // shell command run in src that writes cab
    bool installed;
  } cases[] = {
      {"plain files (gcab)", "gcab -c '" + cab + "' tool-a tool-b", true},
      {"a sub-directory (gcab)", "gcab -c '" + cab + "' tool-a sub/tool-c", false},
      {"a name leading out", "", false},
      {"an absolute name", "", false},
      {"no cabinet", "echo 'not a cabinet' > '" + cab + "'", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(cab);
    // Files from the case before are removed so that every check sees only what this case
    // installed.
    for (const char *name : {"tool-a", "tool-b", "x", "y"}) fs::remove(proc + "/" + name);
    fs::remove(site.tmp / "x");
    if (!c.make.empty()) {
      ASSERT_EQ(sh("cd '" + src + "' && " + c.make), 0);
    } else {
      // gcab cannot write these names, so makeCabinet writes a cabinet with a relative name that
      // climbs out, or an absolute one, beside a plain tool-a.
      const bool leading = std::string(c.what) == "a name leading out";
      ASSERT_TRUE(makeCabinet(cab, {"tool-a=a", leading ? "../x=evil" : "/" + site.tmp.path() + "/y=evil"}));
    }
    // A bad name refuses the whole cabinet, so even tool-a must not appear.
    EXPECT_EQ(expandCabinet(cab, proc), c.installed ? 1 : 0);
    EXPECT_EQ(fs::exists(proc + "/tool-a"), c.installed);
    if (c.installed) {
      EXPECT_EQ(getFile(proc + "/tool-a"), getFile(src + "/tool-a"));
      EXPECT_EQ(modeOf(proc + "/tool-a"), 0755u);
      // The installed script runs, which shows the execute bit and the contents came through.
      EXPECT_EQ(sh("'" + proc + "/tool-a' >/dev/null"), 0);
    }
    // No entry escapes into the parent or an absolute place, and no cabinet work directory is left
    // in the process directory.
    EXPECT_FALSE(fs::exists(proc + "/x"));
    EXPECT_FALSE(fs::exists(site.tmp / "x"));
    EXPECT_FALSE(fs::exists(site.tmp / "y"));
    EXPECT_TRUE(entriesStartingWith(proc, ".cabinet.").empty());
  }
}

namespace {

// What a pass is offered and served, and what it must have done.
struct PassCase {
  const char *what;
  ItemVersions offered;
  // Served: the dictionary (null: not), and whether the receiver, the
  // service program and the processing cabinet are served and how signed.
  const char *dictionary;
  // Holds a key file name, "" for a piece served without its statement, or null for a piece not
  // served at all.
  const char *receiverKey;  // key that signs its statement; "" served without one; null not served
  const char *serviceKey;
  const char *cabinetKey;
  // Runs after pieces are served and the config is filled in, but before the stamps and stored
  // state are read for comparison.
  void (*prepare)(const UpdateSite &, EdgeConfig &, EdgeState &);
  int outcome;
  // Compared with the exact sequence the server saw, so both order and extra fetches count.
  Strings asked;  // pieces asked for, in order
  bool dictionaryInstalled, receiverInstalled, serviceInstalled, cabinetInstalled;
  // Only needs to appear somewhere in the captured output; "" is found in any text.
  const char *message;  // on standard error
};

// Prepare step for cases that need nothing changed.
void nothing(const UpdateSite &, EdgeConfig &, EdgeState &) {}

// Prepended to the shipped dictionary, it gives a file that differs from the installed one yet
// still serves every probe.
const std::string kGoodDictionary = "# a newer dictionary\n";  // prepended to the shipped one

}  // namespace

// Whole passes: which items are asked for, what stops a pass and what only
// skips an item, and that only programs and cabinets vouched for by their
// statements are installed, each program with its backup and its stamp.
TEST(SelfUpdatePass, ItemsSignaturesStampsAndBackups) {
  // This is a plain TEST, not the fixture, so the test CA has to be trusted here.
  trustTestCa();
  // The cases show the order of entries: the service program, the receiver, then the dictionary;
  // "0" offers nothing.
  const ItemVersions allNewer = {kNewer, kNewer, kNewer};
  const ItemVersions programsNewer = {kNewer, kNewer, "0"};
  const ItemVersions serviceNewer = {kNewer, kStamp, kStamp};
  // Each program is fetched as its statement, then the signature, then the program itself, and a
  // failure stops that item at that step.
  const Strings receiver = {"storescp.statement", "storescp.statement.sig", "storescp"};
  const Strings service = {"edgehub.statement", "edgehub.statement.sig", "edgehub"};
  const Strings serviceStatement = {"edgehub.statement", "edgehub.statement.sig"};
  const Strings cabinet = {"CachedPieces.cab.statement", "CachedPieces.cab.statement.sig", "CachedPieces.cab"};
  // Joins piece lists in the order given, to describe the requests one pass makes.
  auto asked = [](std::initializer_list<Strings> parts) {
    Strings all;
    for (const Strings &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Strings programs = asked({receiver, service});
  // The expected lists show the order of a pass: the dictionary first, then the receiver, then any
  // cabinet, then the service program.
  const PassCase cases[] = {
      {"everything newer and signed", allNewer, "good", "ec.key", "ec.key", nullptr, nothing,
       kSelfUpdateReplacedService, asked({{"dicom.dic"}, programs}), true, true, true, false, ""},
      {"the dictionary not there stops the pass", allNewer, nullptr, "ec.key", "ec.key", nullptr, nothing,
       kSelfUpdateStopped, {"dicom.dic"}, false, false, false, false, "dicom.dic could not be fetched"},
      {"an error page as dictionary is refused alone", allNewer, "<html>Service unavailable</html>", "ec.key",
       "ec.key", nullptr, nothing, kSelfUpdateReplacedService, asked({{"dicom.dic"}, programs}), false, true, true,
       false, "does not give the probes' keywords their tags"},
      {"an empty dictionary is passed over", allNewer, " \n", "ec.key", "ec.key", nullptr, nothing,
       kSelfUpdateReplacedService, asked({{"dicom.dic"}, programs}), false, true, true, false, ""},
      {"no key: no program is asked for", allNewer, "good", "ec.key", "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) { s.setKey(nullptr); }, kSelfUpdateDone, {"dicom.dic"},
       true, false, false, false, "no public key"},
      {"a key others may change is no key", programsNewer, nullptr, "ec.key", "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // A key writable by group or others counts as no key, so no program is asked for. The
         // dictionary is not offered here, so nothing at all is fetched.
         chmod((s.data + "/" + datadir::kUpdateKey).c_str(), 0666);
       },
       kSelfUpdateDone, {}, false, false, false, false, "group or others"},
      {"an RSA key", programsNewer, nullptr, "rsa.key", "rsa.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) { s.setKey("rsa.pub"); }, kSelfUpdateReplacedService,
       programs, false, true, true, false, ""},
      {"signed by another key", programsNewer, nullptr, "other-ec.key", "other-ec.key", nullptr, nothing,
       kSelfUpdateDone, asked({{"storescp.statement", "storescp.statement.sig"}, serviceStatement}), false, false,
       false, false, "the signature of storescp.statement does not verify"},
      {"a receiver without statement is skipped, the service still comes", programsNewer, nullptr, "", "ec.key",
       nullptr, nothing, kSelfUpdateReplacedService, asked({{"storescp.statement"}, service}), false, false, true,
       false, "storescp.statement could not be fetched"},
      {"a statement without its signature", serviceNewer, nullptr, nullptr, "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // Only the signature is withdrawn, so the statement comes and the signature request
         // fails.
         fs::remove(s.server.piece("edgehub") + ".statement.sig");
       },
       kSelfUpdateDone, serviceStatement, false, false, false, false, "edgehub.statement.sig could not be fetched"},
      {"a signed statement that is no statement", serviceNewer, nullptr, nullptr, "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // This statement is properly signed but holds only a name and a version, so the signature
         // checks out and the content is still refused.
         const std::string statement = s.server.piece("edgehub") + ".statement";
         putFile(statement, "name=edgehub\nversion=" + std::string(kNewer) + "\n");
         UpdatePki::sign(statement);
       },
       kSelfUpdateDone, serviceStatement, false, false, false, false, "holds no statement"},
      {"the statement of another item", serviceNewer, nullptr, nullptr, "", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // The piece is served without a statement, and one naming the receiver is written for it
         // and signed.
         UpdatePki::state(s.server.piece("edgehub"), "storescp", kNewer);
       },
       kSelfUpdateDone, serviceStatement, false, false, false, false, "edgehub.statement speaks of storescp"},
      {"the statement of another version", serviceNewer, nullptr, nullptr, "", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // Stated for 20240601:00 while the offer is 20250101:00, so it is refused even though
         // signed.
         UpdatePki::state(s.server.piece("edgehub"), "edgehub", "20240601:00");
       },
       kSelfUpdateDone, serviceStatement, false, false, false, false,
       "is for version 20240601:00, not the offered 20250101:00"},
      {"the file changed after its statement", serviceNewer, nullptr, nullptr, "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // The program is changed after its statement was made; it is fetched, but its digest no
         // longer matches.
         putFile(s.server.piece("edgehub"), scriptProgram("new service") + "rm -rf /\n");
       },
       kSelfUpdateDone, service, false, false, false, false, "does not match the digest of its statement"},
      // The stamp as it stands counts, not the one the pass was started with.
      {"the installed version is already as new", serviceNewer, nullptr, nullptr, "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // stored still says kStamp, but the file now says kNewer, so the offered kNewer is not
         // newer.
         putFile(s.data + "/" + datadir::kEdgehubVersion, kNewer);
       },
       kSelfUpdateDone, serviceStatement, false, false, false, false,
       "edgehub 20250101:00 is not newer than the installed 20250101:00"},
      {"no receiver program: skipped, the service still comes", programsNewer, nullptr, "ec.key", "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) { fs::remove(s.tools + "/storescp"); },
       kSelfUpdateReplacedService, service, false, false, true, false, ""},
      {"no service program served: nothing more", programsNewer, nullptr, "ec.key", nullptr, nullptr, nothing,
       kSelfUpdateDone, asked({receiver, {"edgehub.statement"}}), false, true, false, false, ""},
      {"the processing cabinet before the service", serviceNewer, nullptr, nullptr, "ec.key", "ec.key",
       [](const UpdateSite &, EdgeConfig &, EdgeState &state) { state.anonymise = true; },
       kSelfUpdateReplacedService, asked({cabinet, service}), false, false, true, true, ""},
      {"a cabinet without statement is not installed", serviceNewer, nullptr, nullptr, "ec.key", "",
       [](const UpdateSite &, EdgeConfig &, EdgeState &state) { state.retain = true; },
       kSelfUpdateReplacedService, asked({{"CachedPieces.cab.statement"}, service}), false, false, true, false,
       "CachedPieces.cab.statement could not be fetched"},
      // A cabinet is of the service program it comes with.
      {"a cabinet stated for an older service program is not installed", serviceNewer, nullptr, nullptr, "ec.key",
       "",
       [](const UpdateSite &s, EdgeConfig &, EdgeState &state) {
         // Optimising asks for the processing cabinet like anonymising and retaining. Its
         // statement names kStamp, which is not the service program's offered version.
         state.optimise = true;
         UpdatePki::state(s.server.piece("CachedPieces.cab"), "CachedPieces.cab", kStamp);
       },
       kSelfUpdateReplacedService,
       asked({{"CachedPieces.cab.statement", "CachedPieces.cab.statement.sig"}, service}), false, false, true,
       false, "is for version 20240101:10, not the offered 20250101:00"},
      {"EMR modes ask for the EMR cabinet", serviceNewer, nullptr, nullptr, "ec.key", nullptr,
       [](const UpdateSite &, EdgeConfig &, EdgeState &state) { state.srToHl7 = true; },
       kSelfUpdateReplacedService, asked({{"EmrPieces.cab.statement"}, service}), false, false, true, false, ""},
      {"the program's place unknown", programsNewer, nullptr, "ec.key", "ec.key", nullptr,
       [](const UpdateSite &, EdgeConfig &config, EdgeState &) { config.programPathPrefix[0] = '\0'; },
       kSelfUpdateDone, {}, false, false, false, false, "directory is unknown"},
      {"a server setting that is no host", allNewer, "good", "ec.key", "ec.key", nullptr,
       [](const UpdateSite &s, EdgeConfig &, EdgeState &) {
         // The bad setting stops the pass before any request, even for the offered dictionary.
         putFile(s.data + "/" + datadir::kDownloadServer, s.server.address() + "/evil?");
       },
       kSelfUpdateStopped, {}, false, false, false, false, "names no host[:port]"},
      {"nothing newer", {kStamp, "0", "20231231:23"}, "good", "ec.key", "ec.key", nullptr, nothing,
       kSelfUpdateDone, {}, false, false, false, false, ""},
  };
  // Every case starts with all three stamps at kStamp, as the pass believes it began.
  const ItemVersions stored = {kStamp, kStamp, kStamp};
  for (const PassCase &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh site per case keeps files, stamps and served pieces from leaking between cases.
    UpdateSite site("", Programs::kStandIns);
    ASSERT_TRUE(site.ok());
    // Contents before the pass, against which every item not installed is compared.
    const std::string oldDictionary = site.dataFile(datadir::kDictionary);
    const std::string oldReceiver = site.toolFile("storescp"), oldService = site.toolFile("edgehub");
    const std::string newDictionary = kGoodDictionary + shippedDictionary();
    if (c.dictionary)
      site.server.serve("dicom.dic", std::string(c.dictionary) == "good" ? newDictionary : c.dictionary);
    // A null key serves nothing. "" serves the bytes without a statement, and any other key serves
    // them with a statement signed by it.
    auto serve = [&](const char *name, const char *key, const std::string &bytes) {
      if (key) site.server.serve(name, bytes, *key ? key : nullptr);
    };
    serve("storescp", c.receiverKey, scriptProgram("new receiver"));
    serve("edgehub", c.serviceKey, scriptProgram("new service"));
    // The cabinet is built with gcab around one script, tool-new, whose presence later shows the
    // cabinet was installed.
    if (c.cabinetKey) {
      putFile(site.tmp / "tool-new", "#!/bin/sh\necho tool\n");
      ASSERT_EQ(sh("cd '" + site.tmp.path() + "' && gcab -c cab tool-new"), 0);
      serve("CachedPieces.cab", c.cabinetKey, getFile(site.tmp / "cab"));
    }
    EdgeConfig config;
    EdgeState state;
    copyBounded(config.dataDir, site.data.c_str(), sizeof config.dataDir);
    copyBounded(config.processDir, site.tools.c_str(), sizeof config.processDir);
    // The trailing slash makes the prefix's directory the tools directory, with an empty name
    // prefix.
    copyBounded(config.programPathPrefix, (site.tools + "/").c_str(), sizeof config.programPathPrefix);
    c.prepare(site, config, state);
    // Read after prepare, so a case that rewrites a stamp is compared with the value it wrote.
    const std::string receiverStamp = site.dataFile(datadir::kStorescpVersion);
    const std::string serviceStamp = site.dataFile(datadir::kEdgehubVersion);

    // gtest's internal capture collects what the pass writes to standard error for the message
    // check.
    testing::internal::CaptureStderr();
    EXPECT_EQ(runSelfUpdate(config, state, c.offered, stored), c.outcome);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(site.server.piecesAskedFor(), c.asked);

    // An installed dictionary comes with its stamp raised to kNewer and the old file kept as its
    // backup; otherwise the file and the stamp stay unchanged.
    EXPECT_TRUE(sameBytes(site.dataFile(datadir::kDictionary), c.dictionaryInstalled ? newDictionary : oldDictionary));
    EXPECT_EQ(site.dataFile(datadir::kDictionaryVersion), c.dictionaryInstalled ? kNewer : kStamp);
    if (c.dictionaryInstalled) {
      EXPECT_TRUE(sameBytes(site.dataFile(datadir::kDictionaryBackup), oldDictionary));
    }
    const struct {
      const char *name, *stamp;
      bool installed;
      std::string before, says, stampBefore;
    } programsAfter[] = {
        {"storescp", datadir::kStorescpVersion, c.receiverInstalled, oldReceiver, "new receiver", receiverStamp},
        {"edgehub", datadir::kEdgehubVersion, c.serviceInstalled, oldService, "new service", serviceStamp}};
    for (const auto &p : programsAfter) {
      SCOPED_TRACE(p.name);
      // A program that prepare removed has nothing to compare and is skipped.
      if (!fs::exists(site.tools + "/" + p.name)) continue;
      EXPECT_TRUE(sameBytes(site.toolFile(p.name), p.installed ? scriptProgram(p.says) : p.before));
      EXPECT_EQ(site.dataFile(p.stamp), p.installed ? kNewer : p.stampBefore);
      if (p.installed) {
        EXPECT_EQ(modeOf(site.tools + "/" + p.name), 0755u);
        // The .SV backup holds the program as it was before the pass.
        EXPECT_TRUE(sameBytes(site.toolFile(std::string(p.name) + ".SV"), p.before));
      }
    }
    EXPECT_EQ(fs::exists(site.tools + "/tool-new"), c.cabinetInstalled);
    // Nothing fetched is left beside the programs and the dictionary.
    for (const std::string &dir : {site.tools, site.data})
      for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        // Any file from a pass, whether a .NEW, signature, statement, cabinet, part file or hidden
        // work file, must be gone from both directories after every case, whether it succeeded,
        // failed or stopped.
        EXPECT_TRUE(name.find(".NEW") == std::string::npos && name.find(".sig") == std::string::npos &&
                    name.find(".statement") == std::string::npos &&
                    name.find(".cab") == std::string::npos && name.find(".part.") == std::string::npos &&
                    name[0] != '.')
            << name;
      }
  }
}

// The name prefix of the program names the files, never the URLs.
TEST(SelfUpdatePass, NamePrefix) {
  trustTestCa();
  // The site's programs carry the "site-" prefix.
  UpdateSite site("site-", Programs::kStandIns);
  ASSERT_TRUE(site.ok());
  site.server.serve("storescp", scriptProgram("new receiver"), "ec.key");
  site.server.serve("edgehub", scriptProgram("new service"), "ec.key");
  EdgeConfig config;
  EdgeState state;
  copyBounded(config.dataDir, site.data.c_str(), sizeof config.dataDir);
  copyBounded(config.processDir, site.tools.c_str(), sizeof config.processDir);
  copyBounded(config.programPathPrefix, (site.tools + "/site-").c_str(), sizeof config.programPathPrefix);
  copyBounded(config.namePrefix, "site-", sizeof config.namePrefix);
  const ItemVersions stored = {kStamp, kStamp, kStamp}, offered = {kNewer, kNewer, "0"};
  EXPECT_EQ(runSelfUpdate(config, state, offered, stored), kSelfUpdateReplacedService);
  // Requests use the bare piece names; the prefix never reaches the URLs.
  EXPECT_EQ(site.server.piecesAskedFor(),
            (Strings{"storescp.statement", "storescp.statement.sig", "storescp", "edgehub.statement",
                     "edgehub.statement.sig", "edgehub"}));
  // The files on disk, and the .SV backup, carry the prefix.
  EXPECT_EQ(site.toolFile("site-storescp"), scriptProgram("new receiver"));
  EXPECT_EQ(site.toolFile("site-edgehub"), scriptProgram("new service"));
  EXPECT_TRUE(fs::exists(site.tools + "/site-edgehub.SV"));
  // No unprefixed program is created beside the prefixed one.
  EXPECT_FALSE(fs::exists(site.tools + "/edgehub"));
}

// The old file is linked to the backup before the new one is renamed over
// it: at no moment is there no program, and a failed step changes nothing.
TEST(SelfUpdateReplace, KeepsABackupAndNeverLeavesAGap) {
  TempDir dir;
  putFile(dir / "prog", "old");
  putFile(dir / "prog.SV", "older");
  putFile(dir / "prog.NEW", "new");
  // prog.SV held "older" and now holds the old prog, so one step back is kept. The new file takes
  // its name and the requested mode.
  EXPECT_EQ(replaceKeepingBackup(dir.path(), "prog", "prog.NEW", 0755), 1);
  EXPECT_EQ(getFile(dir / "prog"), "new");
  EXPECT_EQ(getFile(dir / "prog.SV"), "old");
  EXPECT_EQ(modeOf(dir / "prog"), 0755u);
  EXPECT_FALSE(fs::exists(dir / "prog.NEW"));
  // Nothing to put in place: the program and its backup stay.
  EXPECT_EQ(replaceKeepingBackup(dir.path(), "prog", "prog.NEW", 0755), 0);
  EXPECT_EQ(getFile(dir / "prog"), "new");
  EXPECT_EQ(getFile(dir / "prog.SV"), "old");
  // A new file reached through a link is not taken.
  putFile(dir / "elsewhere", "elsewhere");
  // A link named as the new file is refused, so what it points to never becomes the program.
  fs::create_symlink(dir / "elsewhere", dir / "prog.NEW");
  EXPECT_EQ(replaceKeepingBackup(dir.path(), "prog", "prog.NEW", 0755), 0);
  EXPECT_EQ(getFile(dir / "prog"), "new");
  // No old file: the new one comes without a backup.
  putFile(dir / "first.NEW", "first");
  // With no old file there is nothing to link as a backup, so no .SV appears.
  EXPECT_EQ(replaceKeepingBackup(dir.path(), "first", "first.NEW", 0644), 1);
  EXPECT_EQ(getFile(dir / "first"), "first");
  EXPECT_FALSE(fs::exists(dir / "first.SV"));
}
