/*
 * Pins down which credential texts are accepted and which guesses a credential lets through. Forms
 * sends one table through both the JSON decoder and the environment entry point and compares whole
 * error texts. Check works with fixed values, while HashesOfIndependentTools has Shell make fresh
 * hashes with outside programs, so its result doesn't rest on stored samples. That last test needs
 * argon2, openssl and base64 on the machine.
 */
#include "internal/conf/credential.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::DecodeError;

// Compared character for character, so rewording the message breaks the tests.
constexpr const char* kPlainError =
    "credential contains unsupported characters. Supported are: A-Z,0-9,!,$,(,),*,+,.,;,<,=,>,[,],^,_,-,\",\",@,#,&";
constexpr const char* kShaError = "credential contains unsupported characters, sha256 hash must be base64 encoded";

// Runs a shell command and returns what it printed, without the final line
// end; fails the test when the command fails.
std::string Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A non-fatal check, since the ASSERT macros can be used only in functions that return void.
  EXPECT_EQ(rc, 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void RequireTool(const char* name) {
  // The shell's exit status tells whether the tool is on the PATH; the redirection keeps the path
  // it prints out of the test log.
  ASSERT_EQ(std::system((std::string("command -v ") + name + " >/dev/null").c_str()), 0)
      << name << " is not installed; run scripts/deps.sh";
}

TEST(Credential, Forms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An empty error means the text is accepted. The argon2 rows bracket the limits from both sides:
  // with t=1 and p=4, m=2097152 passes and m=2097153 fails; with m=1048576 and p=4, t=8 passes and
  // t=9 fails.
  const Case cases[] = {
      {"", ""},
      {"admin", ""},
      {"a-Z_0.9!$()*+;<=>[]^{}@#&", ""},
      {"pass word", kPlainError},
      {"50%", kPlainError},
      {"a,b", kPlainError},
      {"sha256:j0NDRmSPa5bfid2pAcUXaxCm2Dlh3TwayItZstwyeqQ=", ""},
      {"sha256:j0NDRmSPa5bfid2pAcUXaxCm2Dlh3TwayItZstwyeqQ", ""},  // the check finds no match; the form is valid
      {"sha256:j0NDRmSPa5bfid2pAcUXaxCm2Dlh3Twa-ItZstwyeqQ=", kShaError},  // URL-safe alphabet
      {"sha256:j0NDRmSPa5bfid2pAcUXaxCm2Dlh3Twa_ItZstwyeqQ=", kShaError},
      {"sha256:", kShaError},
      {"argon2:$argon2id$v=19$m=4096,t=3,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG", ""},
      {"argon2:$argon2d$v=19$m=4096,t=3,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: incompatible variant of argon2"},
      {"argon2:$argon2id$v=16$m=4096,t=3,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: incompatible version of argon2"},
      {"argon2:$argon2id$v=19$m=4096,t=3$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: the encoded hash is not in the correct format"},
      {"argon2:$argon2id$v=19$m=4096,t=3,p=1$c29tZXNhbHQ=$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: illegal base64 data"},
      {"argon2:$argon2id$v=19$m=4096,t=0,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: unsupported argon2 parameters"},
      // The work of a check is bounded (found by fuzzing: t=3008703778 made
      // every check of the credential run for hours).
      {"argon2:$argon2id$v=19$m=4096,t=3008703778,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: unsupported argon2 parameters"},
      {"argon2:$argon2id$v=19$m=2097152,t=1,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG", ""},
      {"argon2:$argon2id$v=19$m=2097153,t=1,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: unsupported argon2 parameters"},
      {"argon2:$argon2id$v=19$m=1048576,t=8,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG", ""},
      {"argon2:$argon2id$v=19$m=1048576,t=9,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
       "invalid argon2 hash: unsupported argon2 parameters"},
      {"argon2:", "invalid argon2 hash: the encoded hash is not in the correct format"},
  };
  for (const auto& c : cases) {
    Credential cred;
    // Dump quotes the text, so the decoder gets a proper JSON string and the outcome depends on
    // the credential rules alone.
    EXPECT_EQ(DecodeError(jsonwrapper::Dump(jsonwrapper::JSON(c.text)), cred), c.error) << c.text;
    // The same check applies to the environment form.
    Credential from_env;
    EXPECT_EQ(testing::ErrorOf(from_env.UnmarshalEnv("RTSP_DASHBOARDPASS", c.text)), c.error) << c.text;
  }
}

TEST(Credential, Check) {
  // sha256 of "testpass" in standard base64.
  const Credential sha("sha256:E9JJ8stBJ7QM+nV4ZoUCeHk/gU3tPFh/5YieiJp6n2w=");
  // One missing character, one trailing space and an empty text must all fail, which rules out
  // prefix matches and trimming.
  EXPECT_TRUE(sha.Check("testpass"));
  EXPECT_FALSE(sha.Check("testpas"));
  EXPECT_FALSE(sha.Check("testpass "));
  EXPECT_FALSE(sha.Check(""));

  const Credential plain("secret");
  EXPECT_TRUE(plain.Check("secret"));
  EXPECT_FALSE(plain.Check("secreT"));
  EXPECT_FALSE(plain.Check("secret1"));
  EXPECT_FALSE(plain.Check(""));

  // An empty credential is "not set": every guess passes.
  EXPECT_TRUE(Credential().Check("anything"));
  EXPECT_TRUE(Credential().Check(""));

  EXPECT_TRUE(sha.IsSha256() && sha.IsHashed() && !sha.IsArgon2());
  EXPECT_FALSE(plain.IsHashed());
}

// Hashes made by independent tools: the argon2 reference tool (argon2i,
// argon2id, several lanes) and OpenSSL with base64.
TEST(Credential, HashesOfIndependentTools) {
  RequireTool("argon2");
  RequireTool("openssl");
  const std::string password = "Vel-m.Live#2024";
  // printf %s adds no line end, so the hash covers exactly the password. The password stands in
  // single quotes, so it must not contain one itself.
  const std::string argon_cmd = "printf %s '" + password + "' | argon2 saltysalt1234 -e ";
  // In the argon2 tool -m is a power of two in KiB, so 12 gives 4096 and 10 gives 1024. The last
  // command asks for a 48-byte hash instead of the default 32, so Check must cope with other
  // lengths.
  const std::string hashes[] = {
      Shell(argon_cmd + "-i -t 3 -m 12 -p 1"),
      Shell(argon_cmd + "-id -t 2 -m 12 -p 4"),
      Shell(argon_cmd + "-id -t 1 -m 10 -p 2 -l 48"),
  };
  for (const std::string& hash : hashes) {
    Credential cred;
    ASSERT_EQ(DecodeError(jsonwrapper::Dump(jsonwrapper::JSON("argon2:" + hash)), cred), "") << hash;
    EXPECT_TRUE(cred.IsArgon2());
    EXPECT_TRUE(cred.Check(password)) << hash;
    EXPECT_FALSE(cred.Check(password + "x")) << hash;
    EXPECT_FALSE(cred.Check("")) << hash;
  }

  // With -binary the 32 raw digest bytes are passed on, not their hex text; base64 turns them into
  // 44 characters, short enough for one line.
  const std::string digest = Shell("printf %s '" + password + "' | openssl dgst -sha256 -binary | base64");
  Credential sha;
  ASSERT_EQ(DecodeError(jsonwrapper::Dump(jsonwrapper::JSON("sha256:" + digest)), sha), "");
  EXPECT_TRUE(sha.Check(password));
  // Differs from the password only in the case of the first letter.
  EXPECT_FALSE(sha.Check("vel-m.Live#2024"));
}

}  // namespace
}  // namespace velm::conf
