// The texts of the EMR writers: safe file names, HL7 escapes, the values
// derived from a study, the time stamp of timeSince.txt, the push template
// and the EMR settings file.
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "core/dicom/hl7escape.h"
#include "core/crypto/protect.h"
#include "core/dicom/safename.h"
#include "edgehub/emr/emrpush.h"
#include "edgehub/emr/emrsettings.h"
#include "edgehub/emr/emrtext.h"
#include "edgehub/emr/emrwriter.h"
#include "testutil.h"

namespace {

// Each case gives the exact name expected: a leading '.' or '-', a slash, a backslash, '%',
// blanks, control bytes and non-ASCII bytes become %XX in upper-case hex, so ".." turns into
// "%2E." (only the first dot is encoded) and "50%" into "50%25".
TEST(SafeFileName, EncodesWhatCouldLeaveTheDirectory) {
  const struct {
    std::string value, name;
  } cases[] = {
      {"1.2.840.10008.5", "1.2.840.10008.5"},
      {"P-100_a", "P-100_a"},
      {"", ""},
      {"..", "%2E."},
      {".hidden", "%2Ehidden"},
      {"-rf", "%2Drf"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"50%", "50%25"},
      {"a b\r\n", "a%20b%0D%0A"},
      {std::string("x\0y", 3), "x%00y"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(safeFileName(c.value), c.name);
    // An empty value gives an empty name, which isPlainFileName rejects (see the list below), so
    // only non-empty names are checked.
    EXPECT_TRUE(c.name.empty() || isPlainFileName(c.name.c_str())) << c.name;
  }
  // Long values stay short and apart.
  const std::string a = safeFileName(std::string(300, '/') + "a");
  // Each slash becomes three characters, so both encodings run far past kSafeNameMax; both results
  // must be cut to exactly that length and still differ, though the inputs differ only in their
  // last byte.
  const std::string b = safeFileName(std::string(300, '/') + "b");
  EXPECT_EQ(a.size(), kSafeNameMax);
  EXPECT_NE(a, b);
  EXPECT_TRUE(isPlainFileName(a.c_str()));

  // A plain name is non-empty, does not start with '.' or '-', and holds no blank, slash, quote or
  // shell character such as '*' or '$'.
  for (const char *bad : {"", ".x", "-x", "a b", "a/b", "a'b", "a*b", "a$b"}) EXPECT_FALSE(isPlainFileName(bad)) << bad;
}

TEST(Hl7Escape, EveryEncodingCharacterAndControlByte) {
  const struct {
    const char *encoding, *value, *escaped;
  } cases[] = {
      {"^~\\&", "A|B^C&D~E\\F", "A\\F\\B\\S\\C\\T\\D\\R\\E\\E\\F"},
      {"^~\\&", "a\r\nb\tc$", "a\\X0D\\\\X0A\\b\\X09\\c$"},
      {"^~\\$", "A&B$C\\", "A&B\\T\\C\\E\\"},
      {"^~$", "A&B$C\\D^", "A$T$B$E$C\\D$S$"},
      {"^~\\&", "plain", "plain"},
  };
  // With "^~$" the escape is '$', so a backslash passes unchanged while '&' is still written as
  // $T$.
  for (const auto &c : cases) EXPECT_EQ(hl7Escape(c.value, c.encoding), c.escaped) << c.value;
  // Unlike hl7Escape, the '^' separators are kept here, and only the '|' inside becomes $F$.
  EXPECT_EQ(hl7EscapeComponents("Smith^Jo|hn^", "^~$"), "Smith^Jo$F$hn^");
}

TEST(EmrStudyValues, DerivedFromTheCloudsTexts) {
  std::string dt, dashed;
  // An ISO stamp gives both a 14-digit form and a dashed form; an already compact stamp comes back
  // unchanged in both.
  emrDateTimes("2024-03-05T14:07:09Z", &dt, &dashed);
  EXPECT_EQ(dt, "20240305140709");
  EXPECT_EQ(dashed, "2024-03-05-14-07-09");
  emrDateTimes("20240305140709", &dt, &dashed);
  EXPECT_EQ(dt, "20240305140709");
  EXPECT_EQ(dashed, "20240305140709");
  emrDateTimes("2024-03-05T14:0", &dt, &dashed);  // 16 characters or fewer: as it is
  EXPECT_EQ(dt, "2024-03-05T14:0");

  EXPECT_EQ(emrBirthDate("1980-01-02"), "19800102");
  // A time part after the date is dropped.
  EXPECT_EQ(emrBirthDate("1980-01-02T00:00:00"), "19800102");
  EXPECT_EQ(emrBirthDate("19800102"), "19800102");
  EXPECT_EQ(emrBirthDate("1980"), "1980");
  // Any separator: the positions count, not the character between them.
  EXPECT_EQ(emrBirthDate("1980/01/02"), "19800102");
  EXPECT_EQ(emrBirthDate("1980.01.02"), "19800102");
  EXPECT_EQ(emrBirthDate("19800102000000"), "19800102000000");  // compact: no separators to drop

  std::string key;
  // The key is the last path segment without ".pdf"; a URL with no segment between "permalinks/"
  // and the file, or with an empty key, fails.
  EXPECT_TRUE(emrStudyKey("https://c/permalinks/ABCDEFG/1.2.3.pdf", &key));
  EXPECT_EQ(key, "1.2.3");
  for (const char *tooShort : {"https://c/permalinks/x.pdf", "https://c/permalinks/ABCDEFG/.pdf", "/permalinks"})
    EXPECT_FALSE(emrStudyKey(tooShort, &key)) << tooShort;
}

// A leading "DR." is dropped from rtext while a bare "DR" component stays but is skipped for the
// name parts, a comma after the last name is dropped, and the cases show "MD" yielding no middle
// name while a third name such as "Paul" becomes the first name with "John" as middle.
TEST(EmrStudyValues, ReferringPhysicianComposite) {
  const struct {
    const char *composite, *rtext, *last, *first, *middle;
  } cases[] = {
      {"DR. Smith^John^MD", "Smith^John^MD", "Smith", "John", ""},
      {"Smith,^Mary", "Smith,^Mary", "Smith", "Mary", ""},
      {"dr. Smith^John^Paul", "Smith^John^Paul", "Smith", "Paul", "John"},
      {"DR^Jones^Ann^NP", "DR^Jones^Ann^NP", "Jones", "Ann", ""},
      {"^^", "^^", "", "", ""},
      {"Brown", "Brown", "Brown", "", ""},
  };
  for (const auto &c : cases) {
    EmrStudy s;
    emrCleanReferring(c.composite, &s);
    EXPECT_EQ(s.rtext, c.rtext) << c.composite;
    EXPECT_EQ(s.rlast, c.last) << c.composite;
    EXPECT_EQ(s.rfirst, c.first) << c.composite;
    EXPECT_EQ(s.rmiddle, c.middle) << c.composite;
  }
}

TEST(EmrTimeSince, ReadsBackAsTheSameNumber) {
  EXPECT_EQ(formatTimeSince(100.5), "100.500");
  EXPECT_EQ(formatTimeSince(1700000000), "1700000000.000");
  // The text must read back as the identical double and always hold a decimal point, so values
  // such as 1700000000.0004 need more than three decimals.
  for (double t : {1700000000.0004, 1700000000.123456, 99.0001, 0.1}) {
    const std::string text = formatTimeSince(t);
    EXPECT_EQ(strtod(text.c_str(), nullptr), t) << text;
    EXPECT_NE(text.find('.'), std::string::npos);
  }
}

TEST(EmrPushTemplate, TwoFieldsEachOneQuotedWord) {
  std::string command;
  // Each of the two %s becomes one single-quoted word, with an embedded quote written as '\'' so
  // that ";" and "$(x)" stay inside the word.
  ASSERT_TRUE(fillPushTemplate("cd %s && put %s", "/out dir", "a'b;$(x).hl7", &command));
  EXPECT_EQ(command, "cd '/out dir' && put 'a'\\''b;$(x).hl7'");
  ASSERT_TRUE(fillPushTemplate("x %s %s %d", "a", "b", &command));
  // Any other % sequence is copied as it stands.
  EXPECT_EQ(command, "x 'a' 'b' %d");  // never a printf format
  for (const char *bad : {"no fields", "one %s", "three %s %s %s"})
    EXPECT_FALSE(fillPushTemplate(bad, "a", "b", &command)) << bad;

  EmrSettings s;
  // Without a partner user and host there is no default template.
  EXPECT_EQ(defaultPushTemplate("/data", s), "");
  s.partnerUser = "emr";
  s.partnerHost = "partner.example";
  s.partnerPassword = protectText("Secret-9");
  const std::string t = defaultPushTemplate("/data", s);
  // The default template must itself be fillable, pin the host key through a known_hosts file in
  // the data directory, and carry no password text.
  EXPECT_TRUE(fillPushTemplate(t, "/out", "1.hl7", &command));
  EXPECT_NE(t.find("sftp -oBatchMode=no -b - -P 7171 -oStrictHostKeyChecking=yes"), std::string::npos);
  EXPECT_NE(t.find("'-oUserKnownHostsFile=/data/PUSH_EMR.known_hosts'"), std::string::npos);
  EXPECT_NE(t.find("'emr@partner.example'"), std::string::npos);
  EXPECT_EQ(t.find("Secret"), std::string::npos);
  EXPECT_EQ(t.find("StrictHostKeyChecking=no"), std::string::npos);
}

TEST(EmrSettingsFile, OwnerOnlyAndCheckedWithoutShowingValues) {
  TempDir dir;
  const std::string path = dir / kEmrSettingsFile;
  EmrSettings s;
  // A missing file counts as success and leaves the defaults.
  EXPECT_EQ(loadEmrSettings(dir.c_str(), &s), 1);  // none: the defaults
  EXPECT_EQ(s.partnerPort, kEmrDefaultPartnerPort);

  const std::string secret = protectText("Pa55word");
  putFile(path, "viewerBase=https://viewer.example\npartnerUser=emr\npartnerHost=10.1.2.3\npartnerPort=2222\n"
                "partnerHostKey=ssh-ed25519 AAAAC3Nza+/=\npartnerPassword=" + secret + "\n");
  chmod(path.c_str(), 0644);
  testing::internal::CaptureStderr();
  // A file that others can read is refused, with a hint naming chmod 600.
  EXPECT_EQ(loadEmrSettings(dir.c_str(), &s), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("chmod 600"), std::string::npos);

  chmod(path.c_str(), 0600);
  ASSERT_EQ(loadEmrSettings(dir.c_str(), &s), 1);
  EXPECT_EQ(s.partnerPort, 2222);
  EXPECT_EQ(s.partnerPassword, secret);
  EXPECT_EQ(s.partnerHostKey, "ssh-ed25519 AAAAC3Nza+/=");

  const char *bad[] = {"partnerPort=0", "partnerUser=-oProxyCommand=x", "partnerHost=a b", "viewerBase=ftp://x",
                       "partnerHostKey=onlyoneword", "partnerPassword=Pa55word\x01", "Pa55word=x"};
  // Each bad line must fail the load without echoing its value to stderr, and s keeps the port
  // from the last good load.
  for (const char *line : bad) {
    putFile(path, std::string(line) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadEmrSettings(dir.c_str(), &s), 0) << line;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Pa55word"), std::string::npos) << err;
    EXPECT_EQ(err.find("oProxy"), std::string::npos) << err;
    EXPECT_EQ(s.partnerPort, 2222);  // unchanged
  }
}

}  // namespace
