#include "probe/probe_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <locale>
#include <vector>

#include "platform/network.h"
#include "probe/hop_table.h"
#include "probe/icmp_binding.h"

namespace {

const std::uint32_t DESTINATION = platform::inet_addr("198.18.0.99");
const std::uint32_t ROUTER = platform::inet_addr("198.18.0.1");
const std::uint32_t OTHER_ROUTER = platform::inet_addr("198.18.0.2");

// A status that says: the one the library gives for that answerer's usual
// message, an echo reply from the destination, Time Exceeded from a router.
constexpr std::uint32_t USUAL_STATUS = 0xffffffff;

// What the scripted echo function answers to the next call.
struct ScriptedAnswer {
  bool answered;
  std::uint32_t address;
  std::uint32_t round_trip_ms;
  std::uint32_t status = USUAL_STATUS;
};

struct SentEcho {
  std::uint32_t address;
  std::uint8_t ttl;
  std::vector<unsigned char> data;
  std::uint32_t reply_size;
  std::uint32_t timeout;
};

ScriptedAnswer next_answer;
std::vector<SentEcho> sent;

// The echo entry point's own type: on Windows, the system's types and
// calling convention.
#ifdef _WIN32
DWORD WINAPI scripted_send_echo(HANDLE, IPAddr address, LPVOID data, WORD size,
                                PIP_OPTION_INFORMATION options, LPVOID reply, DWORD reply_size,
                                DWORD timeout) {
#else
std::uint32_t scripted_send_echo(HANDLE, IPAddr address, void* data, std::uint16_t size,
                                 IP_OPTION_INFORMATION* options, void* reply,
                                 std::uint32_t reply_size, std::uint32_t timeout) {
#endif
  auto* bytes = static_cast<unsigned char*>(data);
  sent.push_back({static_cast<std::uint32_t>(address), options->Ttl,
                  std::vector<unsigned char>(bytes, bytes + size),
                  static_cast<std::uint32_t>(reply_size), static_cast<std::uint32_t>(timeout)});
  if (!next_answer.answered) return 0;
  ICMP_ECHO_REPLY record{};
  record.Address = next_answer.address;
  record.RoundTripTime = next_answer.round_trip_ms;
  record.Status = next_answer.status != USUAL_STATUS   ? next_answer.status
                  : next_answer.address == DESTINATION ? IP_SUCCESS
                                                       : IP_TTL_EXPIRED_TRANSIT;
  std::memcpy(reply, &record, sizeof record);
  return 1;
}

// The binding as a run makes it: bind_icmp loads the stand-in ICMP library
// that the build puts beside this test program (tests/fake_icmp; on
// Windows the system's own icmp.dll), opens its handle and fills the
// request data; only the echo function is then replaced by the scripted
// one, so nothing is sent.
class ProbeTask : public testing::Test {
 protected:
  void SetUp() override {
    hop_table().clear();
    sent.clear();
    bind_icmp();
    icmp_binding().send_echo = scripted_send_echo;
  }
  void TearDown() override {
    release_icmp();
    hop_table().clear();
  }

  static void probe(int ttl, int probe_index, ScriptedAnswer answer) {
    next_answer = answer;
    probe_once(ProbeRequest{DESTINATION, ttl, probe_index});
  }
  static std::vector<std::string> row(int ttl) {
    std::vector<std::string> cells;
    for (int cell = 0; cell < CELLS_PER_ROW; ++cell)
      cells.push_back(hop_table().cell_text(ttl - 1, cell));
    return cells;
  }
};

const ScriptedAnswer NO_ANSWER{false, 0, 0};

// The request's values are written out here on purpose, as the program must
// send them (32 bytes of 0x30, a 60-byte reply buffer, 3000 ms), not taken
// from the binding's constants: a change of those is seen here first.
TEST_F(ProbeTask, SendsOneEchoAsTheBindingPrescribes) {
  probe(7, 1, NO_ANSWER);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, DESTINATION);
  EXPECT_EQ(sent[0].ttl, 7);
  EXPECT_EQ(sent[0].data, std::vector<unsigned char>(32, 0x30));
  EXPECT_EQ(sent[0].reply_size, 60u);
  EXPECT_EQ(sent[0].timeout, 3000u);
}

struct OutcomeCase {
  const char* name;
  std::vector<std::pair<int, ScriptedAnswer>> probes;  // probe index, answer, in order
  std::vector<std::string> row;
};

TEST_F(ProbeTask, WritesEachOutcomeAsTheReportShowsIt) {
  const OutcomeCase cases[] = {
      {"router in 0 ms", {{0, {true, ROUTER, 0}}}, {"^<1", "", "", "198.18.0.1"}},
      {"router in 12 ms", {{1, {true, ROUTER, 12}}}, {"", "12", "", "198.18.0.1"}},
      {"destination in 0 ms", {{2, {true, DESTINATION, 0}}}, {"", "", "0", "198.18.0.99"}},
      {"destination in 25 ms", {{0, {true, DESTINATION, 25}}}, {"25", "", "", "198.18.0.99"}},
      {"largest time, unsigned",
       {{0, {true, ROUTER, 4294967295u}}},
       {"4294967295", "", "", "198.18.0.1"}},
      {"first of two routers keeps the cell",
       {{0, {true, ROUTER, 1}}, {1, {true, OTHER_ROUTER, 2}}},
       {"1", "2", "", "198.18.0.1"}},
      {"time-out after two answers",
       {{0, {true, ROUTER, 1}}, {1, {true, ROUTER, 2}}, {2, NO_ANSWER}},
       {"1", "2", "*", "Request time out."}},
      {"router answer after a time-out",
       {{0, NO_ANSWER}, {1, {true, ROUTER, 3}}},
       {"*", "3", "", "Request time out."}},
      {"destination answer after a time-out",
       {{0, NO_ANSWER}, {1, {true, DESTINATION, 0}}},
       {"*", "0", "", "198.18.0.99"}},
      {"destination replaces a router",
       {{0, {true, ROUTER, 1}}, {1, {true, DESTINATION, 4}}},
       {"1", "4", "", "198.18.0.99"}},
  };
  for (const OutcomeCase& c : cases) {
    hop_table().clear();
    for (const auto& [probe_index, answer] : c.probes) probe(5, probe_index, answer);
    EXPECT_EQ(row(5), c.row) << c.name;
    // Nothing outside the probe's own row.
    for (int ttl : {4, 6}) EXPECT_EQ(row(ttl), std::vector<std::string>(4, "")) << c.name;
  }
}

// Any answer names the node that sent it, whatever it says about the
// request.
TEST_F(ProbeTask, ShowsWhoAnsweredWhateverTheAnswersStatus) {
  struct StatusCase {
    std::uint32_t status;
    std::uint32_t address;
    std::vector<std::string> row;
  };
  const StatusCase cases[] = {
      {IP_PARAM_PROBLEM, ROUTER, {"", "3", "", "198.18.0.1"}},
      {IP_DEST_HOST_UNREACHABLE, ROUTER, {"", "3", "", "198.18.0.1"}},
      {IP_TTL_EXPIRED_REASSEM, OTHER_ROUTER, {"", "3", "", "198.18.0.2"}},
      {IP_DEST_PORT_UNREACHABLE, DESTINATION, {"", "3", "", "198.18.0.99"}},
      {IP_PARAM_PROBLEM, DESTINATION, {"", "3", "", "198.18.0.99"}},
  };
  for (const StatusCase& c : cases) {
    hop_table().clear();
    probe(5, 1, {true, c.address, 3, c.status});
    EXPECT_EQ(row(5), c.row) << "status " << c.status;
  }
}

TEST_F(ProbeTask, TakesTheRowFromTheLowEightBitsOfTheTtl) {
  probe(256 + 3, 0, {true, ROUTER, 1});
  EXPECT_EQ(row(3), (std::vector<std::string>{"1", "", "", "198.18.0.1"}));
  EXPECT_EQ(sent.back().ttl, 3);
}

// A locale that groups thousands, as many do: a time text must not follow it.
struct ThousandsGrouping : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(ProbeTask, WritesTimesInPlainDigitsWhateverTheLocale) {
  struct TimeCase {
    std::uint32_t address;
    std::uint32_t round_trip_ms;
    const char* cell;
  };
  const TimeCase cases[] = {
      {ROUTER, 1, "1"},
      {ROUTER, 10, "10"},
      {DESTINATION, 7, "7"},
      {DESTINATION, 1000000, "1000000"},
      {DESTINATION, 4294967295u, "4294967295"},
  };
  std::locale before =
      std::locale::global(std::locale(std::locale::classic(), new ThousandsGrouping));
  for (const TimeCase& c : cases) {
    hop_table().clear();
    probe(2, 1, {true, c.address, c.round_trip_ms});
    EXPECT_EQ(row(2)[1], c.cell) << c.round_trip_ms;
  }
  std::locale::global(before);
}

}  // namespace
