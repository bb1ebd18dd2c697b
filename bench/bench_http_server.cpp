// bench-link: hv_core_net
// The embedded HTTP server (handlers on its worker pool) beside a plain evhttp server that
// answers inline on its loop, one request per fresh loopback connection. With "--serve" the
// program only runs the embedded server for bench/http_server_load.sh (keep-alive load beside
// nginx) and prints its port.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_pairs.h"
#include "core/net/hv_jsonrpc_server.h"

namespace {

// Both handlers answer at once, so the timing measures connection and dispatch cost. Plain HTTP
// gets a 200 with "pong", and an RPC method gets its params back under "echo" with result 0.
void InstallHandlers(HVJsonRpcServer& server) {
  server.http_handler = [](HVHttpdTask* task, const uint8_t*, size_t) {
    evbuffer_add(task->body, "pong", 4);
    return 200;
  };
  server.method_handler = [](const std::string&, const HVJSON& params, HVJSONObject& result,
                             HVJSONObject&) {
    result["echo"] = params;
    return 0;
  };
}

// Polls every 5 ms up to 1000 times (about 5 s) until a port is assigned and the server runs. On
// timeout it returns whatever port holds, possibly 0, which Serve treats as failure.
uint16_t StartEmbedded(HVJsonRpcServer& server) {
  InstallHandlers(server);
  server.Start();
  for (int i = 0; i < 1000 && (server.port == 0 || !server.IsRunning()); ++i) usleep(5000);
  return server.port;
}

// One GET on a fresh connection; true on "200".
bool Ping(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    // Connection: close makes the server end the connection after replying, so the recv loop below
    // stops at end of stream instead of waiting.
    const char req[] = "GET /ping HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    char buf[1024];
    ssize_t n;
    std::string reply;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    // In "HTTP/1.1 200 OK" the code sits at bytes 9 to 11; the size check keeps compare in range.
    ok = reply.size() > 12 && reply.compare(9, 3, "200") == 0;
  }
  // Runs on the failed-connect path too, so each call releases its socket.
  close(fd);
  return ok;
}

void BM_FreshConnection_Ours(benchmark::State& state) {
  HVJsonRpcServer server("/rpc", 0, 0, 0);
  const uint16_t port = StartEmbedded(server);
  for (auto _ : state) {
    if (!Ping(port)) state.SkipWithError("request failed");
  }
  server.Stop();
}
BENCHMARK(BM_FreshConnection_Ours)->UseRealTime();

// The peer: libevent's evhttp answering on its own loop, no worker threads.
void BM_FreshConnection_Peer(benchmark::State& state) {
  event_base* base = event_base_new();
  evhttp* http = evhttp_new(base);
  evhttp_set_gencb(
      http,
      [](evhttp_request* req, void*) {
        evbuffer* body = evbuffer_new();
        evbuffer_add(body, "pong", 4);
        evhttp_send_reply(req, 200, "OK", body);
        evbuffer_free(body);
      },
      nullptr);
  // Port 0 lets the kernel choose a port; getsockname reads the chosen one back.
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  // The loop runs on its own thread, so the benchmark thread acts only as the client, as it does
  // against the embedded server.
  std::thread loop([base] { event_base_dispatch(base); });
  for (auto _ : state) {
    if (!Ping(port)) state.SkipWithError("request failed");
  }
  // Breaking the loop from this thread wakes the loop thread only because main turned on
  // libevent's pthread locking.
  event_base_loopbreak(base);
  loop.join();
  evhttp_free(http);
  event_base_free(base);
}
BENCHMARK(BM_FreshConnection_Peer)->UseRealTime();

volatile std::sig_atomic_t g_stop = 0;

int Serve() {
  // The handlers only set the flag; the loop below notices it within 100 ms and stops the server
  // outside signal context.
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  HVJsonRpcServer server("/rpc", 0, 0, 0);
  const uint16_t port = StartEmbedded(server);
  if (port == 0) return 1;
  // The load script finds the server by this port on stdout; fflush is needed because stdout may
  // be a pipe.
  printf("%d\n", port);
  fflush(stdout);
  while (!g_stop) usleep(100000);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  evthread_use_pthreads();
  // A write after the peer has closed must not kill the process; Ping also passes MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && strcmp(argv[1], "--serve") == 0) return Serve();
  return hvbench::Main(argc, argv);
}
