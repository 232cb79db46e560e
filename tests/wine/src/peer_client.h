// The Windows side of the control channel to the Linux peer that plays the instrument on the pty
// behind COM5 (tests/wine/peer). The harness passes the peer's loopback port in VESK_PEER_PORT.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace winetest {

class Peer {
  public:
    Peer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        const char* port = std::getenv("VESK_PEER_PORT");
        if (port == nullptr) return;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    ~Peer() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        WSACleanup();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return socket_ != INVALID_SOCKET; }

    // Sends one command line and returns the peer's one-line reply ("" when the channel broke).
    std::string ask(const std::string& command) {
        std::string line = command + "\n";
        if (::send(socket_, line.data(), static_cast<int>(line.size()), 0) < 0) return {};
        std::string reply;
        char ch = 0;
        while (::recv(socket_, &ch, 1, 0) == 1) {
            if (ch == '\n') return reply;
            reply.push_back(ch);
        }
        return {};
    }
    long number(const std::string& command) { return std::atol(ask(command).c_str()); }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A test fixture with the peer's control channel open.
class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(peer.connected()) << "no peer (VESK_PEER_PORT)"; }
    Peer peer;
};

}  // namespace winetest
