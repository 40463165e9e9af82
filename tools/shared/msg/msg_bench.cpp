/*
 * Benchmarks encoding a Login to JSON, decoding a StartWorkConn body, and reading one framed
 * message from an in-memory stream through the coroutine path.
 */
#include <benchmark/benchmark.h>

#include "msg/frame.h"
#include "msg/json.h"
#include "msg/test_stream.h"

namespace msg {
namespace {

void BM_MarshalLogin(benchmark::State& state) {
  const Login login{.Version = "0.1.0", .Hostname = "build-host-01", .Os = "linux", .Arch = "amd64",
                    .PrivilegeKey = "s3cr3t-key-0123456789", .Name = "web", .Timestamp = 1700000000};
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(login));
}
BENCHMARK(BM_MarshalLogin);

void BM_DecodeStartWorkConn(benchmark::State& state) {
  const std::string body =
      R"({"proxy_name":"web","src_addr":"203.0.113.7","dst_addr":"198.51.100.2","src_port":51234,"dst_port":8080})";
  for (auto _ : state) {
    // A fresh record each iteration, so every decode starts from default fields.
    StartWorkConn m;
    benchmark::DoNotOptimize(Decode(body, m));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeStartWorkConn);

// One frame from an in-memory stream, including the coroutine start and the
// event loop's turn for each of the three reads.
void BM_ReadMsg(benchmark::State& state) {
  const std::string body = R"({"proxy_name":"web","src_addr":"203.0.113.7","src_port":51234})";
  const LengthBytes length = EncodeLength(static_cast<int64_t>(body.size()));
  // Type byte 's', then the encoded length, then the body: the layout ReadMsg reads.
  const std::string frame = std::string(1, 's') + std::string(length.begin(), length.end()) + body;
  asio::io_context io;
  for (auto _ : state) {
    // A new reader per iteration, since a reader delivers its script once and afterwards only
    // reports end.
    test::ScriptedReader r(io.get_executor(), frame);
    benchmark::DoNotOptimize(test::RunTask(io, ReadMsg(r)));
  }
}
BENCHMARK(BM_ReadMsg);

}  // namespace
}  // namespace msg

BENCHMARK_MAIN();
