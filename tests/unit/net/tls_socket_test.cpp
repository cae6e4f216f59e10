#include "net/tls/tls_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/loopback_worker.hpp"

namespace ostiar::net {
namespace {

using boost::asio::ip::tcp;

// A dropped connection's session may still read or end its TLS afterwards. OpenSSL keeps the
// descriptor's number, which the system gives to the next socket it makes: nothing may reach it.
TEST(TlsSocket, AfterCloseNothingReachesTheNumberItsDescriptorHad) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const int number = accepted.native_handle();
    const auto context = testing::loopback_detail::make_server_context();
    TlsSocket stream(std::move(accepted), context.get());
    ASSERT_TRUE(stream.valid());
    stream.close();

    // Another connection under the same number, with a ClientHello's first bytes waiting.
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    ASSERT_EQ(::dup2(other[0], number), number);
    const std::string waiting("\x16\x03\x01\x00\x05hello", 10);
    ASSERT_EQ(::write(other[1], waiting.data(), waiting.size()),
              static_cast<ssize_t>(waiting.size()));

    char buffer[64];
    boost::system::error_code error;
    EXPECT_EQ(stream.read_now(boost::asio::buffer(buffer), error), 0u);
    EXPECT_EQ(error, boost::asio::error::bad_descriptor);
    std::optional<boost::system::error_code> read_error;
    stream.async_read_some(boost::asio::buffer(buffer),
                           [&](boost::system::error_code e, std::size_t) { read_error = e; });
    std::optional<boost::system::error_code> shutdown_error;
    stream.async_shutdown([&](boost::system::error_code e) { shutdown_error = e; });
    io.run();
    EXPECT_EQ(read_error, boost::asio::error::bad_descriptor);
    EXPECT_EQ(shutdown_error, boost::asio::error::bad_descriptor);

    EXPECT_EQ(::recv(number, buffer, sizeof buffer, MSG_DONTWAIT),
              static_cast<ssize_t>(waiting.size()))
        << "the closed stream read another connection's bytes";
    char none = 0;
    EXPECT_EQ(::recv(other[1], &none, 1, MSG_DONTWAIT), -1) << "it wrote into another connection";
    ::close(number);
    ::close(other[0]);
    ::close(other[1]);
}

}  // namespace
}  // namespace ostiar::net
