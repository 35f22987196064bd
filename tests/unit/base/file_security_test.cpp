/*
 * Tests the two checks that judge a log folder's security: is_trusted_owner on owner SIDs, and
 * lets_others_change on an owner and its list of allowed DACL entries. The cases pin down several
 * rules. An empty own account never matches. A change right granted to any account outside the
 * trusted set counts. Read-only masks do not count. An absent DACL counts as open to everyone,
 * while an empty one grants nothing.
 */
#include "base/file_security.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kolva {
namespace {

// This stands for the process's own account in the cases below. In the DACL tests, entries for
// this SID count as trusted.
const std::string kOwn = "S-1-5-21-1000-2000-3000-1001";
const std::string kUsers = "S-1-5-32-545";

TEST(LogFolderOwner, OnlySystemAdministratorsAndTheOwnAccountAreTrusted) {
  // The last two cases show that an empty own account matches no owner, not even an empty one,
  // while SYSTEM stays trusted without it.
  const struct {
    const char* owner;
    std::string own;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", kOwn, true},
      {"S-1-5-32-544", kOwn, true},
      {"S-1-5-21-1000-2000-3000-1001", kOwn, true},
      {"S-1-5-21-1000-2000-3000-1002", kOwn, false},  // another user
      {"S-1-5-32-545", kOwn, false},                  // Users
      {"S-1-1-0", kOwn, false},                       // Everyone
      {"S-1-3-0", kOwn, false},                       // the creator-owner placeholder owns nothing
      {"S-1-5-7", kOwn, false},                       // anonymous
      {"", "", false},                                // an account that could not be read trusts nothing more
      {"S-1-5-18", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_trusted_owner(c.owner, c.own), c.trusted) << c.owner << " / " << c.own;
}

TEST(LogFolderDacl, AnyRightToChangeItGrantedToAnotherAccountCounts) {
  const struct {
    const char* right;
    std::uint32_t mask;
  } rights[] = {
      {"write data / add file", 0x2},
      {"append data / add subfolder", 0x4},
      {"write extended attributes", 0x10},
      {"delete child", 0x40},
      {"write attributes", 0x100},
      {"delete", 0x10000},
      {"WRITE_DAC", 0x40000},
      {"WRITE_OWNER", 0x80000},
      {"generic all", 0x10000000},
      {"generic write", 0x40000000},
      {"full control", 0x1f01ff},
      {"ProgramData's users entry", 0x116},
  };
  // A baseline that lets nobody else change anything. Each of its entries belongs to an account
  // that the inner loops below show may hold every right, including the creator-owner placeholder
  // with generic all.
  const EntrySecurity trusted_only{
      .owner = "S-1-5-18",
      .dacl = {
          {{"S-1-5-18", 0x1f01ff}, {"S-1-5-32-544", 0x1f01ff}, {kOwn, 0x1f01ff}, {"S-1-3-0", 0x10000000}}}};
  for (const auto& r : rights) {
    // The empty SID is one of the others: an entry for an account that could not be read is never
    // taken as trusted.
    for (const char* other : {"S-1-5-32-545", "S-1-1-0", "S-1-5-11", "S-1-5-21-1000-2000-3000-1002", ""}) {
      // Each case gets a fresh copy, so only the one added entry decides the result.
      EntrySecurity security = trusted_only;
      security.dacl->push_back({other, r.mask});
      EXPECT_TRUE(lets_others_change(security, kOwn)) << r.right << " for " << other;
    }
    // The same right for the accounts that may have it changes nothing.
    for (const std::string& trusted :
         {std::string("S-1-5-18"), std::string("S-1-5-32-544"), kOwn, std::string("S-1-3-0")}) {
      EntrySecurity security = trusted_only;
      security.dacl->push_back({trusted, r.mask});
      EXPECT_FALSE(lets_others_change(security, kOwn)) << r.right << " for " << trusted;
    }
  }
}

TEST(LogFolderDacl, ReadingIsNoChangeAndNoDaclLetsEveryoneChange) {
  // Besides SYSTEM's full control, every entry here holds a mask that lets_others_change must
  // treat as reading only.
  const EntrySecurity readable{
      .owner = "S-1-5-18",
      .dacl = {{{"S-1-5-18", 0x1f01ff}, {kUsers, 0x1200a9}, {"S-1-1-0", 0x120089}, {"S-1-5-11", 0x20000}}}};
  EXPECT_FALSE(lets_others_change(readable, kOwn));
  // An empty DACL grants nobody anything, so it is not open to change, unlike the absent DACL
  // checked next.
  EXPECT_FALSE(
      lets_others_change(EntrySecurity{.owner = "S-1-5-18", .dacl = std::vector<AllowedAccess>{}}, kOwn));
  EXPECT_TRUE(lets_others_change(EntrySecurity{.owner = "S-1-5-18", .dacl = std::nullopt}, kOwn));
  // An account that could not be read is nobody's: its entries count as someone else's.
  EXPECT_TRUE(lets_others_change(EntrySecurity{.owner = "S-1-5-18", .dacl = {{{"", 0x2}}}}, ""));
}

}  // namespace
}  // namespace kolva
