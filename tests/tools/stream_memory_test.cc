// The offline tools bound the payload they buffer like the agent does
// (stream-memory-limit): connections whose messages never complete cannot
// take memory without end.

#include <filesystem>
#include <iostream>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/pg_server.h"

namespace {

using bf::testing::runCommand;

// Writes a capture of `conns` connections, each a start-up answered by the
// server and then a Query whose length word promises `promised` bytes of
// which only `sent` come (in 60000-byte segments), then runs a tool on it
// with the given extra options and prints its peak resident size in KiB.
constexpr const char* kScript = R"PY(
import json, os, struct, sys
pcap, conns, promised, sent = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
tool_argv = sys.argv[5:]

def frame(sport, dport, seq, ack, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, 0x18, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return b"\0" * 12 + b"\x08\x00" + ip + tcp + payload

with open(pcap, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    t = 1700000000
    def write(data):
        global t
        t += 1
        f.write(struct.pack("<IIII", t, 0, len(data), len(data)))
        f.write(data)
    body = struct.pack("!I", 0x30000) + b"user\0u\0database\0d\0\0"
    startup = struct.pack("!I", len(body) + 4) + body
    ready = b"R" + struct.pack("!II", 8, 0) + b"Z" + struct.pack("!I", 5) + b"I"
    for c in range(conns):
        port = 40000 + c
        cseq, sseq = 1000, 9000
        write(frame(port, 5432, cseq, sseq, startup)); cseq += len(startup)
        write(frame(5432, port, sseq, cseq, ready)); sseq += len(ready)
        q = b"Q" + struct.pack("!I", promised + 4) + b"SELECT '"
        q += b"x" * (sent - len(q))
        for i in range(0, len(q), 60000):
            part = q[i:i + 60000]
            write(frame(port, 5432, cseq, sseq, part)); cseq += len(part)

pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.execv(tool_argv[0], tool_argv + [pcap])
_, status, usage = os.wait4(pid, 0)
print(json.dumps({"status": os.waitstatus_to_exitcode(status), "maxrss_kib": usage.ru_maxrss}))
)PY";

nlohmann::json run(const std::string& tool, int conns, int sent, const std::string& extra) {
  // A directory of this process's own: test processes run side by side.
  static const bf::testing::TempDir scratch("bf-stream-memory");
  const std::string dir = scratch.path();
  const std::string script = dir + "/stream_memory.py";
  std::ofstream(script) << kScript;
  const std::string pcap = dir + "/stream_memory_" + std::to_string(conns) + "_" + std::to_string(sent) + ".pcap";
  std::string cmd = "/usr/bin/python3 " + script + " " + pcap + " " + std::to_string(conns) + " 24000000 " +
                    std::to_string(sent) + " " + std::string(BF_BINARY_DIR) + "/tools/" + tool + "/" + tool +
                    " --binding 127.0.0.1:5432" + (extra.empty() ? "" : " " + extra);
  const auto r = runCommand(cmd + " 2>&1");
  std::filesystem::remove(pcap);
  EXPECT_EQ(r.status, 0) << r.out;
  return nlohmann::json::parse(r.out);
}

// 30 connections with 24 MB messages pending, of which 3 MB each have come
// (90 MB in all): under a bound of 8 MiB a tool stays within the bound and
// a constant of its own; without a bound it holds them all, which shows
// the run measures what it should.
TEST(StreamMemory, OfflineToolsApplyTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: peak sizes say nothing here";
#endif
  for (const std::string tool : {"bf-query-events", "bf-query-top"}) {
    SCOPED_TRACE(tool);
    const auto base = run(tool, 1, 1000, "");
    const auto bounded = run(tool, 30, 3000000, "--stream-memory-limit 8388608");
    const auto unbounded = run(tool, 30, 3000000, "--stream-memory-limit 0");
    ASSERT_EQ(bounded["status"], 0);
    const long baseKiB = base["maxrss_kib"];
    const long boundedKiB = bounded["maxrss_kib"];
    const long unboundedKiB = unbounded["maxrss_kib"];
    std::cout << tool << ": peak " << baseKiB << " KiB on a small capture, " << boundedKiB << " KiB bounded, "
              << unboundedKiB << " KiB without a bound\n";
    EXPECT_LT(boundedKiB - baseKiB, 8192 + 16384) << "over the bound plus 16 MiB";
    EXPECT_GT(unboundedKiB - baseKiB, 80000) << "without a bound the pending messages are all held";
  }
}

TEST(StreamMemory, BadLimitIsABadInputError) {
  const auto r = runCommand(std::string(BF_BINARY_DIR) +
                            "/tools/bf-query-events/bf-query-events --binding 127.0.0.1:5432 "
                            "--stream-memory-limit 12x /dev/null 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("invalid --stream-memory-limit \"12x\""), std::string::npos) << r.out;
}

}  // namespace
