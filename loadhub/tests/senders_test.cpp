// The -A networks: what senders_add takes, and which senders each list
// lets in.
#include "senders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

// A sender's address as the socket gives it: IPv4 as a sockaddr_in, IPv6
// (IPv4-mapped ones included) as a sockaddr_in6.
bool allows(const sender_list &list, const std::string &address)
{
    // Zeroed storage has room for either family, and the port and other fields not set below stay
    // 0.
    sockaddr_storage from{};
    socklen_t len;
    auto *v4 = (sockaddr_in *)&from;
    auto *v6 = (sockaddr_in6 *)&from;
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr), 1) << address;
        v6->sin6_family = AF_INET6;
        // The length is that of the family's own structure, not of the whole storage, as recvfrom
        // would report it.
        len = sizeof *v6;
    }
    return senders_allow(&list, (sockaddr *)&from, len);
}

TEST(senders, malformed_networks_are_refused)
{
    for (const char *text : {"",
                             "/8",
                             "1.2.3",
                             "1.2.3.4.5",
                             "256.1.1.1",
                             "1.2.3.4/",
                             "1.2.3.4/33",
                             "1.2.3.4/-1",
                             "1.2.3.4/+8",
                             "1.2.3.4/ 8",
                             "1.2.3.4/8 ",
                             " 1.2.3.4",
                             "1.2.3.4//8",
                             "1.2.3.4/8/8",
                             "1.2.3.4/0x8",
                             "1.2.3.4/0008",
                             "::1/129",
                             "::1/",
                             "fe80::1%lo",
                             "::g",
                             "localhost",
                             "10.0.0.0/8,192.168.0.0/16"}) {
        // A new list for each text, so the count of 0 below shows that this refusal left no entry
        // behind.
        sender_list list{};
        EXPECT_EQ(senders_add(&list, text), SENDERS_MALFORMED) << '"' << text << '"';
        EXPECT_EQ(list.count, 0) << text;
    }
}

TEST(senders, full_list_is_refused)
{
    static sender_list list{};
    for (int i = 0; i < SENDERS_MAX; ++i)
        ASSERT_EQ(senders_add(&list, "10.0.0.0/8"), SENDERS_ADDED);
    // The same network is added every time, so this also shows that duplicates take a place each:
    // SENDERS_MAX copies fit and the next is refused.
    EXPECT_EQ(senders_add(&list, "10.0.0.0/8"), SENDERS_FULL);
}

// Each case: the networks, then the senders taken and those kept out.
TEST(senders, networks_take_their_senders_only)
{
    struct Case {
        std::vector<std::string> networks, inside, outside;
    } cases[] = {
        {{}, {"127.0.0.1", "::1", "::ffff:10.0.0.1", "2001:db8::1"}, {}},
        {{"192.0.2.7"}, {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "::1", "::192.0.2.7"}},
        {{"10.0.0.0/8"},
         {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"},
         {"11.0.0.0", "9.255.255.255", "::ffff:11.0.0.1", "::a00:1"}},
        // Bits past the prefix are ignored.
        {{"10.1.2.3/8"}, {"10.200.0.1"}, {"11.1.2.3"}},
        {{"192.0.2.128/25"}, {"192.0.2.128", "192.0.2.255"}, {"192.0.2.127"}},
        {{"0.0.0.0/0"}, {"1.2.3.4", "::ffff:127.0.0.1"}, {"::1", "2001:db8::1"}},
        {{"::1"}, {"::1"}, {"::2", "127.0.0.1", "::ffff:127.0.0.1"}},
        {{"2001:db8::/32"},
         {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
         {"2001:db9::1", "2001:db7:ffff::1", "::ffff:32.1.13.184"}},
        {{"2001:db8:0:80::/57"}, {"2001:db8:0:80::1", "2001:db8:0:ff::1"}, {"2001:db8:0:7f::1"}},
        {{"::/0"}, {"::1", "2001:db8::1"}, {"127.0.0.1", "::ffff:127.0.0.1"}},
        // An IPv4-mapped network is the IPv4 network it maps.
        {{"::ffff:10.0.0.0/104"}, {"10.9.9.9", "::ffff:10.9.9.9"}, {"11.0.0.1", "::a09:909"}},
        {{"::ffff:0:0/96"}, {"1.2.3.4", "::ffff:1.2.3.4"}, {"::1"}},
        {{"10.0.0.0/8", "::1", "192.0.2.1"},
         {"10.3.3.3", "::1", "192.0.2.1", "::ffff:192.0.2.1"},
         {"192.0.2.2", "::2"}},
    };
    for (const Case &c : cases) {
        sender_list list{};
        std::string what;
        for (const std::string &net : c.networks) {
            // A network that is not added ends the whole test, since the checks below would run
            // against an incomplete list.
            ASSERT_EQ(senders_add(&list, net.c_str()), SENDERS_ADDED) << net;
            what += net + " ";
        }
        for (const std::string &a : c.inside)
            EXPECT_TRUE(allows(list, a)) << what << "should take " << a;
        for (const std::string &a : c.outside)
            EXPECT_FALSE(allows(list, a)) << what << "should keep out " << a;
    }
}

// A sender of another family (none reaches a UDP socket, but the address
// length is the kernel's word) is kept out by any list.
TEST(senders, unknown_family_is_kept_out)
{
    sender_list list{};
    // This network takes every IPv4 sender, so the refusals below can come only from the family or
    // the length; an empty list would not do, as it takes everyone.
    ASSERT_EQ(senders_add(&list, "0.0.0.0/0"), SENDERS_ADDED);
    sockaddr_storage from{};
    from.ss_family = AF_UNIX;
    EXPECT_FALSE(senders_allow(&list, (sockaddr *)&from, sizeof from));
    sockaddr_in short_v4{};
    short_v4.sin_family = AF_INET;
    EXPECT_FALSE(senders_allow(&list, (sockaddr *)&short_v4, 2));
}

} // namespace
