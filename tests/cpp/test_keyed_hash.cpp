// The keyed hash (SipHash read a word at a time, the seed text, the key a
// seed expands to) and the reading of SORVANE_NUM_THREADS.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "distance/edits/record_hash.hpp"
#include "parallel/setting.hpp"
#include "utils/keyed_hash.hpp"

namespace {

TEST(KeyedHash, SipHashReferenceVectorsAndTheIncrementalHasher) {
    // SipHash-2-4, key 00..0f, message 00..(len-1): the authors' vectors.
    std::vector<unsigned char> msg(64);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ((utils::siphash<2, 4>(k0, k1, msg.data(), 0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ((utils::siphash<2, 4>(k0, k1, msg.data(), 15)), 0xa129ca6149be45e5ULL);
    // Every length and both round counts agree with the byte-fed hasher.
    std::mt19937_64 rng(3);
    for (size_t len = 0; len < msg.size(); ++len) {
        const uint64_t a = rng(), b = rng();
        distance::edits::SipHasher h13(a, b, 1, 3), h24(a, b, 2, 4);
        h13.write(msg.data(), len);
        h24.write(msg.data(), len);
        ASSERT_EQ((utils::siphash<1, 3>(a, b, msg.data(), len)), h13.finish()) << len;
        ASSERT_EQ((utils::siphash<2, 4>(a, b, msg.data(), len)), h24.finish()) << len;
    }
    for (uint64_t v : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x8000000000000000ULL}}) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
        EXPECT_EQ(utils::keyed_hash_u64(v), utils::keyed_hash(bytes, 8));
    }
}

TEST(KeyedHash, SeedTexts) {
    struct Case {
        const char* text;
        bool valid;
        uint64_t seed;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {" 42", true, 42},
        {"42 ", true, 42},
        {"\t42\n", true, 42},
        {"18446744073709551615", true, ~uint64_t{0}},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"4 2", false, 0},
        {"0x10", false, 0},
        {"random", false, 0},
    };
    for (const Case& c : cases) {
        const auto got = utils::parse_hash_seed(c.text);
        ASSERT_EQ(got.has_value(), c.valid) << "'" << c.text << "'";
        if (c.valid) {
            EXPECT_EQ(*got, c.seed) << "'" << c.text << "'";
        }
    }
    // Different seeds give different keys; the same seed the same key.
    EXPECT_EQ(utils::key_from_seed(1).k0, utils::key_from_seed(1).k0);
    EXPECT_NE(utils::key_from_seed(1).k0, utils::key_from_seed(2).k0);
    EXPECT_NE(utils::key_from_seed(0).k0, utils::key_from_seed(0).k1);
}

TEST(ThreadSetting, Values) {
    struct Case {
        const char* text;
        size_t threads;
        const char* notice;  // a part of it; nullptr: none
    };
    const std::string whole_number = "is not a positive whole number; the pool uses the default of 8 threads";
    const Case cases[] = {
        {nullptr, 8, nullptr},
        {"1", 1, nullptr},
        {"3", 3, nullptr},
        {" 3", 3, nullptr},
        {"3 ", 3, nullptr},
        {"\t3\n", 3, nullptr},
        {"8", 8, nullptr},
        {"9", 8, "SORVANE_NUM_THREADS='9' is more than the 8 CPUs this process may run on; the pool uses 8 threads"},
        {"99999999999999999999999", 8, "is more than the 8 CPUs"},
        {"3x", 8, "SORVANE_NUM_THREADS='3x' is not a positive whole number"},
        {"abc", 8, whole_number.c_str()},
        {"-3", 8, whole_number.c_str()},
        {"0", 8, whole_number.c_str()},
        {"", 8, whole_number.c_str()},
        {" ", 8, whole_number.c_str()},
        {"+3", 8, whole_number.c_str()},
        {"3 3", 8, whole_number.c_str()},
    };
    for (const Case& c : cases) {
        const parallel::ThreadSetting s = parallel::thread_setting(c.text, 8);
        const std::string shown = c.text ? c.text : "(unset)";
        EXPECT_EQ(s.threads, c.threads) << shown;
        if (c.notice == nullptr) {
            EXPECT_EQ(s.notice, "") << shown;
        } else {
            EXPECT_NE(s.notice.find(c.notice), std::string::npos) << shown << ": " << s.notice;
        }
    }
    EXPECT_EQ(parallel::thread_setting("2", 1).notice,
              "SORVANE_NUM_THREADS='2' is more than the 1 CPU this process may run on; the pool uses 1 thread");
}

}  // namespace
