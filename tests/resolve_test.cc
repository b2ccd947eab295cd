/*
 * Exercises the address resolver and two plain network helpers against the loopback host. Each
 * resolve test reuses one AddrHolder over several calls, reads the result through firstAddr, and
 * releases it with freeAddrs. The failure tests capture standard error to check the message and
 * its quiet form. The network tests bind a loopback socket on a port the kernel picks, then talk
 * to it through tcpRequestBody or sendUdpDatagram.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/link/resolve.h"
#include "testutil.h"

static std::string addrText(const struct addrinfo *a) {
  auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

TEST(Resolve, LoopbackNamesAndNumbers) {
  AddrHolder h;
  for (const char *host : {"127.0.0.1", "localhost"}) {
    resolveHost(&h, host, "4433", 1, 0);
    ASSERT_NE(firstAddr(&h), nullptr) << host;
    EXPECT_EQ(addrText(firstAddr(&h)), "127.0.0.1:4433");
    EXPECT_EQ(firstAddr(&h)->ai_socktype, SOCK_STREAM);
  }
  // With the fourth argument 0 the same host resolves to datagram addresses; with 1 it resolved to
  // stream addresses above.
  resolveHost(&h, "127.0.0.1", "53", 0, 0);
  EXPECT_EQ(firstAddr(&h)->ai_socktype, SOCK_DGRAM);
  freeAddrs(&h);
  EXPECT_EQ(firstAddr(&h), nullptr);
}

TEST(Resolve, FailureMessageAndQuietForm) {
  AddrHolder h;
  testing::internal::CaptureStderr();
  // The host resolves but the service name does not, so getaddrinfo fails with EAI_SERVICE and the
  // holder stays empty.
  resolveHost(&h, "localhost", "nosuchservice", 1, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(firstAddr(&h), nullptr);
  EXPECT_EQ(err, "getaddrinfo failed for domain = |localhost|, port = |nosuchservice|, error=" +
                     std::to_string(EAI_SERVICE) + "/" + gai_strerror(EAI_SERVICE) + " \n");
  testing::internal::CaptureStderr();
  // A nonzero last argument silences the message for the same failure.
  resolveHost(&h, "localhost", "nosuchservice", 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Resolve, ListRules) {
  AddrHolder h;
  // Empty pairs are skipped; with nothing else, nothing changes.
  const char *hosts1[] = {"", "127.0.0.1"};
  const char *ports1[] = {"1", ""};
  testing::internal::CaptureStderr();
  // Each pair has one empty side, so neither is looked up: no message, and the holder stays empty.
  resolveHostList(&h, 2, hosts1, ports1, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(firstAddr(&h), nullptr);

  // The first pair that resolves wins; the second is never looked up (it
  // would be reported if it were).
  const char *hosts2[] = {"localhost", "nosuchhost.invalid"};
  const char *ports2[] = {"1000", "2000"};
  testing::internal::CaptureStderr();
  resolveHostListFresh(&h, 2, hosts2, ports2, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(firstAddr(&h), nullptr);
  EXPECT_EQ(addrText(firstAddr(&h)), "127.0.0.1:1000");

  // A list that resolves nothing leaves the held list in place.
  const struct addrinfo *held = firstAddr(&h);
  const char *hosts3[] = {"localhost"};
  const char *ports3[] = {"nosuchservice"};
  // Quiet, because the failing lookup would otherwise print a message.
  resolveHostList(&h, 1, hosts3, ports3, 1, 1);
  EXPECT_EQ(firstAddr(&h), held);

  // A failing first pair moves on to the next.
  const char *hosts4[] = {"localhost", "127.0.0.1"};
  const char *ports4[] = {"nosuchservice", "3000"};
  resolveHostList(&h, 2, hosts4, ports4, 1, 1);
  EXPECT_EQ(addrText(firstAddr(&h)), "127.0.0.1:3000");
  freeAddrs(&h);
}

// Port 0 lets the kernel pick a free port, which getsockname reads back; only stream sockets need
// listen.
static int listenOn(int type, int *port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  if (type == SOCK_STREAM) listen(s, 4);
  return s;
}

TEST(PlainNetwork, TcpRequestStripsTheHeader) {
  int port = 0;
  int srv = listenOn(SOCK_STREAM, &port);
  std::string got;
  // Serves exactly one connection with a single recv, so the request must fit in 256 bytes. got is
  // read only after join.
  std::thread server([&] {
    int c = accept(srv, nullptr, nullptr);
    char buf[256];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    got.assign(buf, n > 0 ? n : 0);
    const char reply[] = "HTTP/1.0 200 OK\r\nX-A: b\r\n\r\nthe body";
    // Leaves out the string's terminating NUL.
    send(c, reply, sizeof reply - 1, 0);
    close(c);
  });
  // The returned body is heap memory that the caller releases with free.
  char *body = tcpRequestBody("127.0.0.1", std::to_string(port).c_str(), "GET / HTTP/1.0\r\n\r\n", 10);
  server.join();
  close(srv);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "the body");
  EXPECT_EQ(got, "GET / HTTP/1.0\r\n\r\n");
  free(body);
}

TEST(PlainNetwork, UdpDatagram) {
  int port = 0;
  int srv = listenOn(SOCK_DGRAM, &port);
  // The socket is already bound, so the datagram waits in its queue and the later recv needs no
  // thread.
  EXPECT_EQ(sendUdpDatagram("127.0.0.1", std::to_string(port).c_str(), "ping", 4), 1);
  char buf[16];
  ssize_t n = recv(srv, buf, sizeof buf, 0);
  close(srv);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ping");
}
