#pragma once
// A UDP socket on loopback that a Wake-on-LAN packet is sent to, and the packet it should get.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace nudgelet::testing {

namespace asio = boost::asio;
using asio::ip::udp;

class LoopbackReceiver {
 public:
  LoopbackReceiver() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // One datagram; the bound only keeps a lost datagram from hanging the test.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> buffer(2048);
    std::optional<std::size_t> received;
    socket_.async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) received = n;
    });
    io_.run_for(std::chrono::seconds(10));
    if (!received) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    io_.restart();
    buffer.resize(*received);
    return buffer;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

inline std::vector<std::uint8_t> expected_packet(const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

}  // namespace nudgelet::testing
