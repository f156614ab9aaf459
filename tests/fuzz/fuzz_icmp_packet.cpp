// Feeds arbitrary bytes to the ICMP packet reader, as a raw socket, as the
// normal queue and as the error queue of a datagram socket would hand them
// over, and writes every reading into reply buffers of every small size.
// AddressSanitizer catches any read past the bytes or write past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_packet.h"

namespace {

void check_reading(const icmp::PacketReading& reading, std::size_t size) {
  if (reading.data_offset > size || reading.data_size > size - reading.data_offset) std::abort();
}

void write_into_every_size(const icmp::PacketReading& reading,
                           std::span<const std::uint8_t> bytes) {
  icmp::ReplyRecord record{reading.answerer, reading.status, 1, reading.ttl};
  auto data = bytes.subspan(reading.data_offset, reading.data_size);
  for (std::uint32_t buffer_size : {0u, 27u, 28u, 29u, 60u, 200u}) {
    // Exactly the size, on the heap, so that one byte too many is caught.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[buffer_size ? buffer_size : 1]);
    long stored = icmp::write_reply(buffer.get(), buffer_size, record, data);
    if (buffer_size < sizeof(ICMP_ECHO_REPLY) ? stored != -1 : stored < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size: any read beyond it is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::span<const std::uint8_t> bytes(copy.get(), size);

  for (icmp::PacketStart start : {icmp::PacketStart::kIpHeader, icmp::PacketStart::kIcmpHeader}) {
    icmp::PacketReading reading = icmp::read_packet(bytes, start, 0x010012c6);
    check_reading(reading, size);
    if (reading.kind != icmp::PacketKind::kNotAnAnswer) write_into_every_size(reading, bytes);
  }

  // The first bytes choose the error-queue fields; the rest is the quote.
  if (size >= 3) {
    icmp::QueuedError error;
    error.origin = static_cast<std::uint8_t>(data[0] & 7);
    error.type = data[1];
    error.code = data[2];
    error.offender_known = (data[0] & 8) != 0;
    error.offender = 0x020012c6;
    error.destination = 0x010012c6;
    icmp::PacketReading reading = icmp::read_queued_error(bytes.subspan(3), error);
    check_reading(reading, size - 3);
  }
  return 0;
}
