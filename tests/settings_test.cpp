// The network settings save and reset, with their address switching, judged by the simulated device's
// request log (which records each request with the address it went to).

#include "network_settings.h"
#include "number_text.h"
#include "registers.h"
#include "sim_fixture.h"

#include <ostream>
#include <string>

namespace tonalit::test {
namespace {

class NetworkSettings : public SimFixture {
protected:
    // Sends one request of the kind the status poll makes, to see where the link now goes.
    int address_of_next_request() {
        std::uint16_t value = 0;
        state.link.read_register(reg_volume, value);
        const auto log = take_log();
        return log.empty() ? -1 : log.back().address;
    }
};

struct SaveCase {
    const char *name;
    const char *address_text;
    int speed_index;
    bool master;
    std::vector<sim::Request> sent;
};

void PrintTo(const SaveCase &c, std::ostream *os) { *os << c.name; }

class Save : public NetworkSettings, public ::testing::WithParamInterface<SaveCase> {
public:
    static std::vector<SaveCase> cases() {
        return {
            {"master_57600", "51", 3, true, {write(0, 51, 50), write(1, 3, 51), write(4, 1, 51), write(2, 10, 51)}},
            {"not_master", "51", 3, false, {write(0, 51, 50), write(1, 3, 51), write(4, 0, 51), write(2, 10, 51)}},
            {"speed_115200", "51", 4, true, {write(0, 51, 50), write(1, 4, 51), write(4, 1, 51), write(2, 10, 51)}},
        };
    }
};

// The new address goes to the old one; the rest, and every later request, to the new address.
TEST_P(Save, WritesTheAddressAtTheOldOneAndTheRestAtTheNew) {
    const SaveOutcome outcome = save(state, GetParam().address_text, GetParam().speed_index, GetParam().master);

    EXPECT_TRUE(outcome.sent);
    EXPECT_TRUE(outcome.refusal.empty());
    EXPECT_EQ(take_log(), GetParam().sent);
    EXPECT_EQ(address_of_next_request(), 51);
}

INSTANTIATE_TEST_SUITE_P(Cases, Save, ::testing::ValuesIn(Save::cases()),
                         [](const auto &info) { return std::string(info.param.name); });

struct RefusalCase {
    const char *name;
    const char *address_text;
    int speed_index;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class SaveRefusal : public NetworkSettings, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SaveRefusal, SendsNothingAndSaysWhy) {
    const SaveOutcome outcome = save(state, GetParam().address_text, GetParam().speed_index, true);

    EXPECT_FALSE(outcome.sent);
    EXPECT_FALSE(outcome.refusal.empty());
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(address_of_next_request(), 50);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveRefusal,
                         ::testing::Values(RefusalCase{"address_248", "248", 3},
                                           RefusalCase{"address_minus_1", "-1", 3},
                                           RefusalCase{"no_speed_item", "51", -1},
                                           RefusalCase{"speed_past_the_list", "51", 5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetworkSettings, SaveOfANonIntegerAddressThrowsBeforeSending) {
    EXPECT_THROW(save(state, "abc", 3, true), ConversionError);
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(address_of_next_request(), 50);
}

TEST_F(NetworkSettings, ResetGoesToTheServiceAddressThenBackToTheLinksAddress) {
    reset(state);
    EXPECT_EQ(take_log(), std::vector<sim::Request>{write(2, 9, 200)});
    EXPECT_EQ(address_of_next_request(), 50);
}

// The address lives with the link: a reset after a save goes back to the saved address.
TEST_F(NetworkSettings, ResetAfterASaveGoesBackToTheSavedAddress) {
    ASSERT_TRUE(save(state, "51", 4, false).sent);
    take_log();
    reset(state);
    EXPECT_EQ(take_log(), std::vector<sim::Request>{write(2, 9, 200)});
    EXPECT_EQ(address_of_next_request(), 51);
}

TEST_F(NetworkSettings, NothingWithoutALink) {
    state.link.close();
    EXPECT_FALSE(save(state, "51", 3, true).sent);
    reset(state);
    EXPECT_TRUE(take_log().empty());
}

// A save whose connection is left before it runs (the request gate closed) sends nothing and is not sent.
TEST_F(NetworkSettings, SaveOnALeftConnectionIsNotSent) {
    state.link.set_request_gate([] { return false; });
    EXPECT_FALSE(save(state, "51", 3, true).sent);
    EXPECT_TRUE(take_log().empty());
    EXPECT_FALSE(state.link.is_open());
}

} // namespace
} // namespace tonalit::test
