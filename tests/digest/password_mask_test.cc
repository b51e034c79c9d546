/*
 * Checks that password literals in role, user, group and user mapping statements are replaced in
 * place by a fixed mask, while other text stays byte for byte the same. A table of statements
 * covers the literal forms PostgreSQL accepts and the places where the word password must not
 * trigger masking. A second test ties masking to the digest, which has to come out the same from
 * the masked text as from the original.
 */
#include "digest/password_mask.h"

#include <gtest/gtest.h>

#include "digest/pgsqldigest.h"

namespace bf::digest {
namespace {

// In 'it''s; ALTER' the doubled quote does not end the literal and the semicolon inside it does
// not end the statement, so one mask covers it all. After 'a\' the password must be found whether
// or not the backslash escapes the quote.
TEST(PasswordMaskTest, MasksOnlyPasswordLiteralsOfRoleStatements) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: unchanged
  } cases[] = {
      {"plain", "ALTER ROLE app PASSWORD 'hunter2'", "ALTER ROLE app PASSWORD '********'"},
      {"encrypted, create user, lower case",
       "create user bob with encrypted password 's3cr3t' valid until '2030-01-01'",
       "create user bob with encrypted password '********' valid until '2030-01-01'"},
      {"doubled quotes", "ALTER USER x PASSWORD 'it''s; ALTER' LOGIN", "ALTER USER x PASSWORD '********' LOGIN"},
      {"dollar quotes", "CREATE ROLE r LOGIN PASSWORD $pw$it's$pw$ INHERIT",
       "CREATE ROLE r LOGIN PASSWORD '********' INHERIT"},
      {"empty dollar tag", "ALTER ROLE r PASSWORD $$a'b$$", "ALTER ROLE r PASSWORD '********'"},
      {"escape string", "ALTER ROLE r PASSWORD E'a\\'b' LOGIN", "ALTER ROLE r PASSWORD '********' LOGIN"},
      {"unicode string", "ALTER ROLE r PASSWORD U&'d\\0061t' LOGIN", "ALTER ROLE r PASSWORD '********' LOGIN"},
      {"continued literal", "ALTER ROLE r PASSWORD 'abc'\n  'def' LOGIN", "ALTER ROLE r PASSWORD '********' LOGIN"},
      {"comments around", "/* a /* nested */ c */ ALTER -- x\n ROLE r PASSWORD /* y */ 'p'",
       "/* a /* nested */ c */ ALTER -- x\n ROLE r PASSWORD /* y */ '********'"},
      {"group, second statement", "SELECT 1; CREATE GROUP g PASSWORD 'p1'; select 'password'",
       "SELECT 1; CREATE GROUP g PASSWORD '********'; select 'password'"},
      {"backslash read either way", "SELECT 'a\\'; ALTER ROLE r PASSWORD 'p2'",
       "SELECT 'a\\'; ALTER ROLE r PASSWORD '********'"},
      {"user mapping options", "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'pw')",
       "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password '********')"},
      {"null password", "ALTER ROLE r PASSWORD NULL", ""},
      {"quoted identifier named password", "ALTER ROLE \"password\" RENAME TO x", ""},
      {"not a role statement", "SELECT 'x' AS password FROM t WHERE password = 'secret'", ""},
      {"keyword inside a literal", "INSERT INTO t VALUES ('ALTER ROLE r PASSWORD ''x''')", ""},
      {"role inside a comment", "/* ALTER ROLE r */ SELECT password FROM t WHERE password = 'k'", ""},
      {"no mention at all", "select * from items where id = 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    // The mask is eight stars whatever the password's length, so the text may grow ('p') or
    // shrink; offsets taken before the call no longer fit.
    const bool changed = MaskPasswords(text);
    EXPECT_EQ(changed, !c.want.empty());
    EXPECT_EQ(text, c.want.empty() ? c.in : c.want);
  }
}

TEST(PasswordMaskTest, DigestIsTheSameBeforeAndAfter) {
  for (std::string text : {"ALTER ROLE app WITH ENCRYPTED PASSWORD 'x''y'", "CREATE USER u PASSWORD $q$abc$q$"}) {
    const std::string before = pgsql::Digest(text).digest;
    // Without this check, a text left unmasked would pass the comparison below trivially.
    ASSERT_TRUE(MaskPasswords(text));
    EXPECT_EQ(pgsql::Digest(text).digest, before);
  }
}

}  // namespace
}  // namespace bf::digest
