/*
 * Checks how configured radios become the rows of a device scan, and what a scan hands to its
 * discovery task. The tests fill a registry, turn it into records with local_device_records, and
 * reduce those to comparable text rows. For scans, a fake starter stands in for the task:
 * start_scan calls it synchronously, it stores the arguments and the sending end, and the test
 * then plays the task by sending through that end. The stored arguments and sender therefore exist
 * only after start_scan has run. The last test covers address parsing by itself.
 */
#include "tamrix/gui/local_devices.hpp"

#include <gtest/gtest.h>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {
namespace {

using protocol::GenericDevice;

devices::CatRadioEntry cat(std::string name) {
  devices::CatRadioEntry e;
  e.id = "cat";
  e.name = std::move(name);
  e.port = "/dev/ttyUSB0";
  return e;
}

// The defaulted comparison covers the four texts together, and the stream operator is what
// GoogleTest prints when two rows differ.
struct Row {
  std::string name, kind, addr, mac;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << r.name << " | " << r.kind << " | " << r.addr << " | " << r.mac;
  }
};
// Also checks that each record is marked as attached and carries no discovery data, so the tests
// using this helper cover that without repeating it.
std::vector<Row> rows(const ScanRows& in) {
  std::vector<Row> out;
  for (const GenericDevice& d : in) {
    EXPECT_EQ(d.source, GenericDevice::Source::Attached);
    EXPECT_FALSE(d.discovered.has_value());
    out.push_back({d.hw_type, d.protocol, d.addr, d.mac});
  }
  return out;
}

// The discovery task as the scan starts it; records what it was given.
struct FakeDiscovery {
  struct Call {
    ScanRows local;
    std::optional<Ipv4Octets> target;
    std::optional<std::string> proxy;
  };
  std::vector<Call> calls;
  std::optional<runtime::OneShotSender<ScanResult>> result;

  // The closure captures this, so the fake must outlive the context that holds it. A second start
  // appends to calls but replaces result, which leaves only the latest sender reachable.
  StartDiscovery starter() {
    return [this](const runtime::RuntimeHandle&, runtime::OneShotSender<ScanResult> tx, ScanRows local,
                  std::optional<Ipv4Octets> target, std::optional<std::string> proxy) {
      calls.push_back({std::move(local), target, std::move(proxy)});
      result = std::move(tx);
    };
  }
};

class LocalDevices : public ::testing::Test {
 protected:
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  devices::DeviceRegistry registry;
  FakeDiscovery discovery;

  ScanContext context(std::string proxy = "") {
    return ScanContext{std::move(proxy), rt.handle(), discovery.starter(), &registry};
  }
};

TEST_F(LocalDevices, RecordsAddressesMacsAndOrder) {
  devices::CompositeEntry composite;
  composite.tx.radio = cat("Rig");
  composite.spectrum.radio = devices::RtlRadioEntry{};
  std::vector<devices::CatRadioEntry> cats;
  // Eleven rigs reach index 10, where the two notations part: the address ends in decimal 10, the
  // MAC in hexadecimal 0A.
  for (int i = 0; i < 11; ++i) cats.push_back(cat(fmt::format("Rig {}", i)));
  devices::Flex1500Entry flex;
  flex.name = "  ";
  registry.replace(cats, {devices::RtlRadioEntry{}}, {flex}, {composite});

  // 11 CAT + 1 composite + 1 RTL + 1 FLEX = 14 rows. The third octet and the third MAC byte hold
  // the kind (0, 1, 2, 3 in that order), the last ones the index within the kind.
  const auto got = rows(local_device_records(registry));
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got[0], (Row{"Rig 0", "CAT", "0.0.0.0:0", "00:00:00:00:00:00"}));
  EXPECT_EQ(got[4], (Row{"Rig 4", "CAT", "0.0.0.4:0", "00:00:00:00:00:04"}));
  EXPECT_EQ(got[10], (Row{"Rig 10", "CAT", "0.0.0.10:0", "00:00:00:00:00:0A"}));
  EXPECT_EQ(got[11], (Row{devices::composite_display_name(composite), "COMPOSITE", "0.0.1.0:0", "00:00:01:00:00:00"}));
  EXPECT_EQ(got[12], (Row{"RTL-SDR [#0]", "RTL", "0.0.2.0:0", "00:00:02:00:00:00"}));
  EXPECT_EQ(got[13], (Row{"FLEX-1500", "FLEX", "0.0.3.0:0", "00:00:03:00:00:00"}));
  EXPECT_EQ(format_mac({0x00, 0x1c, 0xc0, 0xa1, 0xb2, 0xff}), "00:1C:C0:A1:B2:FF");
}

TEST_F(LocalDevices, TheTwoHundredFiftySeventhEntryIsNotListed) {
  // One entry more than a single octet can number: indices 0 to 255 fit, so the entry with index
  // 256 is dropped and a warning is logged.
  std::vector<devices::RtlRadioEntry> rtl(257);
  for (std::uint32_t i = 0; i < rtl.size(); ++i) rtl[i].device_index = i;
  registry.replace({}, rtl, {}, {});
  log::CaptureSink logs{"warn"};
  const auto got = rows(local_device_records(registry));
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.back(), (Row{"RTL-SDR [#255]", "RTL", "0.0.2.255:0", "00:00:02:00:00:FF"}));
  EXPECT_TRUE(logs.contains("257 RTL radios are configured; only the first 256 can be listed"));
}

TEST_F(LocalDevices, AScanHandsTheTaskTheLocalRowsAndTheParsedAddress) {
  registry.replace({cat("Rig")}, {}, {}, {});
  auto rx = start_scan(context("http://proxy:8080"), Ipv4Octets{10, 0, 0, 5}, false);
  ASSERT_EQ(discovery.calls.size(), 1u);
  EXPECT_EQ(rows(discovery.calls[0].local), (std::vector<Row>{{"Rig", "CAT", "0.0.0.0:0", "00:00:00:00:00:00"}}));
  EXPECT_EQ(discovery.calls[0].target, (Ipv4Octets{10, 0, 0, 5}));
  EXPECT_EQ(discovery.calls[0].proxy, std::nullopt);  // only a proxy scan hands it on

  // What the task sends reaches the returned end.
  ASSERT_TRUE(std::move(*discovery.result).send(ScanResult{ScanRows{GenericDevice{}}, std::nullopt}).ok());
  // The send above ran on this same thread, so the value is already waiting and a non-blocking
  // receive is enough.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->rows.size(), 1u);
}

TEST_F(LocalDevices, ViaProxyListsNoLocalRecords) {
  registry.replace({cat("Rig")}, {devices::RtlRadioEntry{}}, {}, {});
  auto first = start_scan(context("http://proxy:8080"), std::nullopt, true);
  ASSERT_EQ(discovery.calls.size(), 1u);
  EXPECT_TRUE(discovery.calls[0].local.empty());
  EXPECT_EQ(discovery.calls[0].proxy, "http://proxy:8080");
  EXPECT_EQ(discovery.calls[0].target, std::nullopt);

  auto second = start_scan(context(""), std::nullopt, true);  // an empty proxy text is none
  EXPECT_EQ(discovery.calls[1].proxy, std::nullopt);
}

TEST_F(LocalDevices, WithoutARuntimeTheQueueEndsAtOnce) {
  registry.replace({cat("Rig")}, {}, {}, {});
  ScanContext c = context();
  // With no runtime handle the starter is not called. The receiver must then report Closed, not
  // merely empty, or a caller polling it would wait forever.
  c.runtime.reset();
  auto rx = start_scan(c, std::nullopt, false);
  EXPECT_TRUE(discovery.calls.empty());
  auto got = rx.try_recv();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), runtime::TryRecvError::Closed);
}

TEST(DottedIpv4, OnlyFourDecimalOctets) {
  EXPECT_EQ(parse_dotted_ipv4("192.168.1.20"), (Ipv4Octets{192, 168, 1, 20}));
  EXPECT_EQ(parse_dotted_ipv4("0.0.0.0"), (Ipv4Octets{0, 0, 0, 0}));
  // Covers empty text, too few and too many groups, an octet above 255, an empty group, letters, a
  // trailing space, a sign and a four-digit group.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ", "+1.2.3.4", "1111.2.3.4"})
    EXPECT_EQ(parse_dotted_ipv4(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tamrix::gui
