// The keychain records: messages and data over a keychain in memory (the
// Secret Service keychain: storage_keyring_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "relay/storage.hpp"
#include "storage_expect.hpp"
#include "support/memory_keychain.hpp"

namespace tandrel::test::storage_test {
namespace {

using namespace relay;
using namespace relay::storage;

using test::MemoryKeychain;

// A row's run returns core::Message whatever load, save or remove returned, so one loop can
// compare them all. A success also becomes text: "<success>", "<record>" or "<nothing>".
struct StatusCase {
    const char* what;
    std::function<core::Message(MemoryKeychain&)> run;  // sets up the failure, answers the message
    const char* expected;
};

// The operation picks the sentence and the keychain's status goes in unchanged: -25308 on a load
// reads "（-25308）". Locked, cancelled and no service differ only in that number. Load and save add
// the advice to unlock and allow access, while remove and forget do not. Removing an item that was
// never there counts as success.
TEST(StorageMessages, CarryTheKeychainStatusInDecimal) {
    const SavedCredentials creds{"a@example.com", "pw"};
    const StatusCase cases[] = {
        {"load, locked", [](MemoryKeychain& k) { k.copy_status = -25308; return error_of(load<Session>(k, kSessionItem)); },
         "无法读取 macOS 钥匙串（-25308），请解锁钥匙串并允许访问。"},
        {"load, cancelled", [](MemoryKeychain& k) { k.copy_status = -128; return error_of(load<SavedCredentials>(k, kCredentialsItem)); },
         "无法读取 macOS 钥匙串（-128），请解锁钥匙串并允许访问。"},
        {"load, no service", [](MemoryKeychain& k) { k.copy_status = -25291; return error_of(load<Session>(k, kSessionItem)); },
         "无法读取 macOS 钥匙串（-25291），请解锁钥匙串并允许访问。"},
        {"save, add fails", [&](MemoryKeychain& k) { k.add_status = -25293; return error_of(save(k, kCredentialsItem, creds)); },
         "无法保存到 macOS 钥匙串（-25293），请解锁钥匙串并允许访问。"},
        {"save, update after duplicate fails",
         [&](MemoryKeychain& k) {
             // An item must already be there for the add to meet a duplicate and the save to go on
             // to the update. In an empty keychain update_status would not come into play.
             k.items["credentials"] = "{}";
             k.update_status = -128;
             return error_of(save(k, kCredentialsItem, creds));
         },
         "无法保存到 macOS 钥匙串（-128），请解锁钥匙串并允许访问。"},
        {"remove fails", [](MemoryKeychain& k) { k.remove_status = -25308; return error_of(remove(k, kSessionItem)); },
         "无法清除 macOS 钥匙串凭据（-25308）。"},
        {"forget fails", [](MemoryKeychain& k) { k.remove_status = -25291; return error_of(clear_saved_credentials(k)); },
         "无法清除 macOS 钥匙串凭据（-25291）。"},
        {"remove of a missing item", [](MemoryKeychain& k) { return error_of(remove(k, kProvisioningItem)); },
         "<success>"},
        {"load of a missing item", [](MemoryKeychain& k) {
             // Three outcomes are told apart: an error, a success holding a record, and a success
             // holding nothing. A missing item must be the last, not an error.
             auto r = load<Session>(k, kSessionItem);
             return r ? core::Message(*r ? "<record>" : "<nothing>") : r.error();
         },
         "<nothing>"},
    };
    for (const auto& c : cases) {
        // Each row gets a new keychain, so a status or item set by one row cannot change the next.
        MemoryKeychain keychain;
        EXPECT_EQ(c.run(keychain), c.expected) << c.what;
    }
}

TEST(StorageMessages, FailedSaveKeepsTheEarlierData) {
    MemoryKeychain keychain;
    keychain.items["credentials"] = R"({"email":"old@example.com","password":"old"})";
    // The item exists, so the save ends in the update that fails here. The old record must survive
    // whole, which rules out a save that deletes first and then adds.
    keychain.update_status = -25308;
    EXPECT_FALSE(save(keychain, kCredentialsItem, SavedCredentials{"new@example.com", "new"}));
    EXPECT_EQ(keychain.items["credentials"], R"({"email":"old@example.com","password":"old"})");
}

TEST(StorageRecords, AreWrittenAsCompactJsonInMemberOrder) {
    MemoryKeychain keychain;
    ASSERT_TRUE(save(keychain, kSessionItem, Session{"tok-1"}));
    ASSERT_TRUE(save(keychain, kCredentialsItem, SavedCredentials{" a@example.com ", "p\"w 密码"}));
    ASSERT_TRUE(save(keychain, kProvisioningItem, ProvisionedKey{7, "sk-1", 3}));
    EXPECT_EQ(keychain.items["session"], R"({"access_token":"tok-1"})");
    EXPECT_EQ(keychain.items["credentials"], R"({"email":" a@example.com ","password":"p\"w 密码"})");
    EXPECT_EQ(keychain.items["provisioning"], R"({"id":7,"secret":"sk-1","group_id":3})");

    // An absent group is written as null, not left out: a record without group_id is refused on
    // load. The second save also replaces the first under the same item.
    ASSERT_TRUE(save(keychain, kProvisioningItem, ProvisionedKey{8, "sk-2", std::nullopt}));
    EXPECT_EQ(keychain.items["provisioning"], R"({"id":8,"secret":"sk-2","group_id":null})");
}

TEST(StorageRecords, TextThatIsNotUtf8CannotBeEncodedAndNothingIsWritten) {
    MemoryKeychain keychain;
    // The length is given because these are raw bytes; 0xff can never occur in UTF-8.
    auto r = save(keychain, kCredentialsItem, SavedCredentials{"a@example.com", std::string("\xff\xfe", 2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法编码本机凭据。");
    // No call at all means encoding comes before the keychain is touched, so a record that cannot
    // be encoded cannot disturb a stored one.
    EXPECT_EQ(keychain.calls, 0);
}

struct DataCase {
    // Only a pointer is kept, so the text must outlive the call of expect_readability.
    const char* data;
    bool readable;
};

// Plants each text as the item and loads it as T, which must be the record type of that item.
// Every kind of damage has to give the same kCorrupt message. For readable data only the presence
// of a record is checked, not its values.
template <class T>
void expect_readability(std::string_view item, std::initializer_list<DataCase> cases) {
    for (const auto& c : cases) {
        MemoryKeychain keychain;
        keychain.items[std::string(item)] = c.data;
        auto r = load<T>(keychain, item);
        if (c.readable) {
            EXPECT_TRUE(r && *r) << c.data;
        } else {
            EXPECT_EQ(error_of(r), kCorrupt) << c.data;
        }
        EXPECT_EQ(keychain.items[std::string(item)], c.data) << "a failed load leaves the item";
    }
}

// Member order, trailing white space and unknown members are tolerated. A missing, null, mistyped
// or repeated member is not, nor is a second value after the record. An empty item counts as
// damaged, unlike a missing one, which loads as nothing.
TEST(StorageRecords, StoredDataMustBeOneWellFormedRecord) {
    expect_readability<SavedCredentials>(kCredentialsItem, {
        {R"({"email":"a@example.com","password":"pw"})", true},
        {R"({"password":"pw","email":"a@example.com"})", true},
        {"{\"email\":\"a@example.com\",\"password\":\"pw\"} \n", true},
        {R"({"email":"a@example.com","password":"pw","remember":true})", true},
        {"not json", false},
        {"", false},
        {R"({"email":"a@example.com"})", false},
        {R"({"email":"a@example.com","password":null})", false},
        {R"({"email":"a@example.com","password":42})", false},
        {R"({"email":"a@example.com","password":"x","password":"y"})", false},
        {R"({"email":"a@example.com","password":"pw"} {})", false},
        {R"(["a@example.com","pw"])", false},
    });
    expect_readability<Session>(kSessionItem, {
        {R"({"access_token":"t"})", true},
        {R"({"access_token":"t","refresh_token":"r","expires":3})", true},
        {R"({"access_token":null})", false},
        {R"({"token":"t"})", false},
    });
    // The id must be an integer literal within signed 64 bits: 9223372036854775807 loads, one more
    // is refused rather than wrapped, and 7.0 is refused although its value is whole. group_id may
    // be null but must be present.
    expect_readability<ProvisionedKey>(kProvisioningItem, {
        {R"({"id":7,"secret":"sk","group_id":3})", true},
        {R"({"id":-7,"secret":"sk","group_id":null})", true},
        {R"({"id":9223372036854775807,"secret":"sk","group_id":null})", true},
        {R"({"id":7,"secret":"sk"})", false},
        {R"({"id":7.0,"secret":"sk","group_id":3})", false},
        {R"({"id":9223372036854775808,"secret":"sk","group_id":3})", false},
        {R"({"id":7,"secret":"sk","group_id":"3"})", false},
    });
}

// An item larger than any record of ours, well-formed or not, is refused
// before it is decoded; what would be refused when read is never saved.
TEST(StorageRecords, ItemsPastTheBoundAreDamagedAndNeverSaved) {
    const std::size_t bound = core::os::Keychain::kMaxItemBytes;
    // Builds a well-formed session record of exactly size bytes: for 100, a 17-byte prefix, 81
    // times 't' and 2 closing bytes. Below 19 the unsigned subtraction would wrap.
    const auto padded = [](std::size_t size) {
        std::string prefix = R"({"access_token":")";
        return prefix + std::string(size - prefix.size() - 2, 't') + "\"}";
    };
    // These are named variables because the rows below hold only their c_str() pointers. The
    // planted one is 20 MiB.
    const std::string at_bound = padded(bound), past = padded(bound + 1), planted = padded(std::size_t{20} << 20);
    expect_readability<Session>(kSessionItem, {
        {at_bound.c_str(), true},
        {past.c_str(), false},
        {planted.c_str(), false},
    });

    MemoryKeychain keychain;
    // The token alone fills the bound, so the 19 bytes of JSON around it push the record over.
    const std::string token(bound, 't');
    EXPECT_EQ(error_of(save(keychain, kSessionItem, Session{token})), "无法编码本机凭据。");
    EXPECT_TRUE(keychain.items.empty());
    // The longest record that fits is saved and read back.
    const std::string fits(bound - std::string(R"({"access_token":""})").size(), 't');
    // With its 19 bytes of JSON this record is exactly kMaxItemBytes long, so the bound itself
    // must be allowed.
    ASSERT_TRUE(save(keychain, kSessionItem, Session{fits}));
    auto loaded = load<Session>(keychain, kSessionItem);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->access_token.size(), fits.size());
}

TEST(StorageRecords, LoadYieldsWhatWasSaved) {
    MemoryKeychain keychain;
    ASSERT_TRUE(save(keychain, kProvisioningItem, ProvisionedKey{42, "sk-x", std::nullopt}));
    auto key = load<ProvisionedKey>(keychain, kProvisioningItem);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->id, 42);
    EXPECT_TRUE((*key)->secret == "sk-x");
    // The null written for an absent group comes back as an empty optional, not as group 0.
    EXPECT_FALSE((*key)->group_id.has_value());
}

}  // namespace
}  // namespace tandrel::test::storage_test
