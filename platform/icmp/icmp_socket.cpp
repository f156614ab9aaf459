// The core of a handle: a call's send and its wait, the delivery of each
// received packet to the call it answers, and the receive loop. It knows the
// socket only through icmp_socket_linux.cpp's functions, and no Linux header:
// the sequence numbers are icmp_sequences.cpp's, the socket itself
// icmp_socket_linux.cpp's.
#include "platform/icmp/icmp_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace icmp {
namespace {

constexpr std::uint8_t DEFAULT_TTL = 64;
// A receiver whose poll failed (out of memory for its tables, say) tries
// again after this long; meanwhile each call receives for itself when its
// time is up.
constexpr auto RECEIVER_PAUSE = std::chrono::milliseconds(10);

bool is_refusal(int error) { return error == EACCES || error == EPERM; }

// Both clocks, through the handle's seam, as the timing model reads them.
timing::ClockReading read_clocks(const Handle& handle, timing::ReadingFor event) {
  return timing::read_clocks(event, handle.calls->clock_gettime);
}

}  // namespace

Failure& last_failure() {
  thread_local Failure failure;
  return failure;
}

void note_failure(const char* call) {
  Failure& failure = last_failure();
  if (failure.call[0] != '\0' && !is_refusal(failure.error)) return;
  failure = {call, errno};
}

// ---------------------------------------------------------------------------
// Opening

bool allocate_handle(Handle& handle) {
  handle.sequence_slots.reset(
      static_cast<SequenceSlot*>(std::calloc(SEQUENCE_NUMBERS, sizeof(SequenceSlot))));
  handle.free_sequences.reset(
      static_cast<std::uint16_t*>(std::calloc(SEQUENCE_NUMBERS, sizeof(std::uint16_t))));
  handle.receive_buffer.reset(new (std::nothrow) std::uint8_t[RECEIVE_BUFFER_SIZE]);
  if (handle.sequence_slots != nullptr && handle.free_sequences != nullptr &&
      handle.receive_buffer != nullptr) {
    reset_sequences(handle, 0);
    return true;
  }
  errno = ENOMEM;
  note_failure("malloc");
  return false;
}

// ---------------------------------------------------------------------------
// Receiving

namespace {
void note_dropped(Handle& handle, std::uint32_t dropped) {
  std::uint32_t seen = handle.dropped.load(std::memory_order_relaxed);
  while (dropped > seen && !handle.dropped.compare_exchange_weak(seen, dropped)) {
  }
}

// An entry of a datagram socket's error queue: the request it quotes.
PacketReading read_error_entry(const ReceivedMessage& received, Control& control) {
  if (!control.have_error) return {};
  // recvmsg names the quoted request's destination (ip(7), IP_RECVERR).
  control.error.destination = received.peer.sin_addr.s_addr;
  return read_queued_error(received.bytes, control.error);
}

// What a received message says: the request it answers, if any, and how.
PacketReading read_received(const Handle& handle, Queue queue, const ReceivedMessage& received,
                            Control& control) {
  if (queue == Queue::kError) return read_error_entry(received, control);
  PacketStart start =
      handle.kind == SocketKind::kRaw ? PacketStart::kIpHeader : PacketStart::kIcmpHeader;
  return read_packet(received.bytes, start, received.peer.sin_addr.s_addr);
}

// Hands one received packet to the call it answers, if any: only an answer that
// came within that call's time-out counts, whether or not the call has
// noticed yet that its time is up, and never a packet received before that
// call's request left; and of two, the one that arrived first, whichever
// queue held it and whichever was read first.
void deliver(Handle& handle, const PacketReading& reading, std::span<const std::uint8_t> data,
             const timing::Arrival& arrival, std::uint8_t ttl) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  Waiter* waiter = find_waiter(handle, reading.sequence);
  if (waiter == nullptr ||
      !answers(reading, {handle.identifier, waiter->sequence, waiter->destination})) {
    return;
  }
  if (timing::earlier_requests(arrival.received.at, waiter->sent)) return;
  const timing::ClockReading& sent = *waiter->sent;
  Clock::time_point arrived = timing::arrival_time(arrival, sent);
  if (!timing::answered_in_time(arrived, sent, waiter->timeout)) return;
  if (waiter->answered && !timing::arrived_first(arrived, waiter->answered_at)) return;
  ReplyRecord record;
  record.address = reading.answerer;
  record.status = reading.status;
  record.round_trip_ms = timing::round_trip_ms(arrived, sent);
  record.ttl = reading.ttl != 0 ? reading.ttl : ttl;
  write_reply(waiter->reply_buffer, waiter->reply_size, record, data);
  waiter->answered = true;
  waiter->answered_at = arrived;
  handle.calls->notify_all(waiter->cv);
}

// Waits until the waiter is answered, a close begins, or its time is up;
// then, unless answered or closing, receives what the kernel already holds,
// so that an answer that arrived in time but was not yet taken still counts.
// Whether the time is up the library's own clock alone says: the C++
// library's verdict on a wait comes from a clock that a preload may move
// either way, which would end the wait early, or never (icmp_system.h). It
// waits once however little time is left (none, for a time-out of 0), so
// that the receiver, which may hold an answer and wait for the lock, can
// hand it over first.
void wait_for_answer(Handle& handle, Waiter& waiter) {
  std::unique_lock<std::mutex> lock(handle.mutex);
  const timing::ClockReading sent = *waiter.sent;
  Clock::time_point deadline = timing::deadline(sent, waiter.timeout);
  while (!waiter.answered && !handle.closing) {
    handle.calls->wait_until(waiter.cv, lock, deadline);
    if (timing::time_is_up(now(*handle.calls), deadline)) break;
  }
  if (waiter.answered || handle.closing) return;
  lock.unlock();
  receive_answers(handle, LateReceive{sent, deadline});
}

}  // namespace

ReceiveResult receive_one(Handle& handle, Queue queue, timing::Arrival* arrival_out) {
  std::lock_guard<std::mutex> lock(handle.receive_mutex);
  ReceivedMessage received;
  ReceiveResult result =
      receive_message(handle, queue, {handle.receive_buffer.get(), RECEIVE_BUFFER_SIZE}, received);
  if (result != ReceiveResult::kMessage) return result;
  timing::Arrival arrival;
  arrival.received = read_clocks(handle, timing::ReadingFor::kReceive);
  Control control = read_control(received.message);
  arrival.stamp = control.stamp;
  if (arrival_out != nullptr) *arrival_out = arrival;
  if (control.dropped) note_dropped(handle, *control.dropped);
  PacketReading reading = read_received(handle, queue, received, control);
  if (reading.kind != PacketKind::kNotAnAnswer) {
    deliver(handle, reading, received.bytes.subspan(reading.data_offset, reading.data_size),
            arrival, control.ttl);
  }
  return ReceiveResult::kMessage;
}

void receive_queue(Handle& handle, Queue queue, const std::optional<LateReceive>& late) {
  bool interrupted_before = false;
  for (;;) {
    timing::Arrival arrival;
    ReceiveResult result = receive_one(handle, queue, &arrival);
    switch (result) {
      case ReceiveResult::kEmpty:
      case ReceiveResult::kFailed:
        return;
      case ReceiveResult::kInterrupted:
        // Seldom without a wait to interrupt: two in a row are a signal
        // storm.
        if (interrupted_before) return;
        interrupted_before = true;
        continue;
      case ReceiveResult::kPendingError:
        // Measured on a ping socket: the kernel raises it again with every
        // ICMP error it queues (for this socket's identifier alone) and
        // with every read of the error queue, by any thread, that leaves
        // another ICMP entry behind; a reader of the normal queue met it
        // twice in a row, then the packet. So any number may stand between
        // two packets, and they end when those errors do.
        interrupted_before = false;
        continue;
      case ReceiveResult::kMessage:
        interrupted_before = false;
        if (late && timing::ends_late_receive(arrival, late->sent, late->deadline)) return;
        continue;
    }
  }
}

void receive_answers(Handle& handle, const std::optional<LateReceive>& late) {
  // A datagram socket's router answers wait on its error queue.
  if (handle.kind == SocketKind::kDatagram) receive_queue(handle, Queue::kError, late);
  receive_queue(handle, Queue::kNormal, late);
}

void receive_loop(Handle* handle) noexcept {
  // This thread reads whatever the network sends. It started with the
  // capabilities of the thread that opened the socket, and each thread
  // holds its own (capabilities(7)): it gives them up before its first read,
  // whatever that thread does with its own. Where it may not (a seccomp
  // filter refuses capset), it reads nothing, and the opening fails.
  bool dropped = handle->calls->drop_capabilities() == 0;
  int error = errno;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    handle->receiver_dropped = dropped;
    handle->receiver_refused = !dropped;
    handle->receiver_error = dropped ? 0 : error;
    handle->receiver_started.notify_all();
  }
  if (!dropped) return;
  for (;;) {
    Traffic traffic = wait_for_traffic(*handle);
    if (traffic.failed) {
      // Out of memory for poll's tables, most likely: the calls receive for
      // themselves when their time is up, and the receiver tries again.
      // A close ends the rest at once, and the wait then sees its signal.
      std::unique_lock<std::mutex> lock(handle->mutex);
      if (!handle->stopping) {
        handle->calls->wait_until(handle->receiver_rest, lock,
                                  now(*handle->calls) + RECEIVER_PAUSE);
      }
      continue;
    }
    if (traffic.stop) return;
    if (traffic.errors) {
      // The error queue first (a datagram socket's router answers); then
      // the pending error.
      if (handle->kind == SocketKind::kDatagram) {
        receive_queue(*handle, Queue::kError, std::nullopt);
      }
      clear_pending_error(*handle);
    }
    if (traffic.packets) receive_queue(*handle, Queue::kNormal, std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Sending

namespace {
// RFC 792 echo request: the ICMP header and the data. On a datagram socket
// the kernel puts in the socket's identifier and the checksum (icmp(7)); on a
// raw one we do, once the sequence number is known (address_request).
std::vector<std::uint8_t> request_bytes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> packet(ICMP_HEADER_SIZE + data.size());
  packet[0] = ICMP_TYPE_ECHO_REQUEST;
  if (!data.empty()) std::memcpy(packet.data() + ICMP_HEADER_SIZE, data.data(), data.size());
  return packet;
}

// Writes identifier, sequence number and checksum into the request's
// header, for both socket kinds: a datagram socket's kernel then writes its
// own identifier and checksum over them.
void address_request(std::span<std::uint8_t> packet, std::uint16_t identifier,
                     std::uint16_t sequence) {
  packet[4] = static_cast<std::uint8_t>(identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier & 0xff);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence & 0xff);
  std::uint16_t checksum = internet_checksum(packet);
  std::memcpy(&packet[2], &checksum, sizeof checksum);
}

// A record that says why a call gave 0, where the buffer holds one.
void write_failure(const EchoRequest& request, std::uint32_t status) {
  ReplyRecord record;
  record.status = status;
  write_reply(request.reply_buffer, request.reply_size, record, {});
}

}  // namespace

bool send_request(Handle& handle, Waiter& waiter, std::span<const std::uint8_t> packet,
                  std::uint8_t ttl) {
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    {
      // The round trip starts as late as it can before the request leaves.
      std::lock_guard<std::mutex> lock(handle.mutex);
      waiter.sent = read_clocks(handle, timing::ReadingFor::kSend);
    }
    switch (send_datagram(handle, waiter.destination, packet, ttl)) {
      case SendResult::kSent:
        return true;
      case SendResult::kInterrupted:
      case SendResult::kOthersError:
        continue;
      case SendResult::kFailed:
        note_failure("sendmsg");
        return false;
    }
  }
  // The last errno may be another request's: the failed call says so.
  note_failure(SEND_GAVE_UP_CALL);
  return false;
}

std::uint32_t send_echo(Handle& handle, const EchoRequest& request) {
  std::vector<std::uint8_t> packet = request_bytes(request.data);
  Waiter waiter;
  waiter.destination = request.destination;
  waiter.reply_buffer = request.reply_buffer;
  waiter.reply_size = request.reply_size;
  waiter.timeout = std::chrono::milliseconds(request.timeout_ms);
  // Before the send: the answer may come before the sender waits. Nothing
  // from here on allocates.
  Registration registration(handle, waiter);
  if (!registration.held()) {
    write_failure(request, IP_NO_RESOURCES);
    return 0;
  }
  address_request(packet, handle.identifier, waiter.sequence);
  // What arrived for the call that had the number before is taken now,
  // before this request leaves, so that it cannot pass for this one's
  // answer however the clocks stand (icmp_timing.h).
  if (waiter.sequence_used) receive_answers(handle, std::nullopt);
  bool sent = send_request(handle, waiter, packet, request.ttl != 0 ? request.ttl : DEFAULT_TTL);
  if (sent) wait_for_answer(handle, waiter);

  std::lock_guard<std::mutex> lock(handle.mutex);
  registration.end();
  if (!sent) {
    // A request that never left has no answer, whatever the receiver
    // matched to it meanwhile: a firewall that refuses the send also sends
    // back an error quoting it, from this host.
    write_failure(request, IP_GENERAL_FAILURE);
    return 0;
  }
  if (waiter.answered) return 1;
  write_failure(request, handle.closing ? IP_GENERAL_FAILURE : IP_REQ_TIMED_OUT);
  return 0;
}

}  // namespace icmp
