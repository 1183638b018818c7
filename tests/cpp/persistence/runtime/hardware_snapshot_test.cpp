/*
 * Exercises the hardware probes against fake root directories, so each probe reads proc and sys
 * files written by the test instead of the live system. FixtureRoot creates a uniquely named
 * temporary tree and removes it on destruction. Each case writes only the files it needs and
 * passes the root path to parseCpuList, probeCpuInfo, probeMemory, probeNumaNodes or
 * collectHardwareSnapshot, and the memory probes also take a MemorySummary in place of a system
 * query result. The fingerprint test rebuilds the expected digest with a local FNV-1a, pinning the
 * exact text that is hashed, and the last test runs the real probes on the host.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "persistence/runtime/hardware_snapshot.hpp"

using namespace kelvo::runtime;
using namespace kelvo::runtime::detail;
namespace fs = std::filesystem;

namespace {
// A throwaway directory tree standing in for / .
struct FixtureRoot {
    // Directory under the system temp directory that every relative path written by the fixture is
    // resolved against.
    fs::path root;
    FixtureRoot() {
        std::random_device rd;
        // Two random_device draws make the name varied enough that repeated or concurrent fixtures
        // do not share a tree.
        root = fs::temp_directory_path() / ("kelvo_hw_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
    }
    ~FixtureRoot() {
        std::error_code ec;
        // The error_code overload is used so that a failed cleanup cannot throw out of the
        // destructor.
        fs::remove_all(root, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        fs::path p = root / rel;
        // Parents are created first, so nested paths such as proc/cpuinfo can be written into a
        // fresh root.
        fs::create_directories(p.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before any probe reads it.
        std::ofstream(p) << text;
    }
    std::string str() const { return root.string(); }
};

// 64-bit FNV-1a over the bytes of s: xor each byte into the hash, then multiply by the prime,
// wrapping modulo 2^64. It computes the expected fingerprint independently of the code under test.
std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}
}  // namespace

TEST(HardwareSnapshot, ParseUnsignedDecimal) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    const Case cases[] = {
        {" 42 ", true, 42},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {"1 2", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"0", true, 0},
    };
    for (const auto& c : cases) {
        // 777 is a sentinel: a failed parse must leave out untouched, and a successful parse must
        // overwrite it, even with 0.
        std::uint64_t out = 777;
        EXPECT_EQ(parseUnsignedDecimal(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 777u) << c.text;
    }
}

TEST(HardwareSnapshot, ParseCpuList) {
    using V = std::vector<std::uint64_t>;
    // Ranges expand inclusively, and the result is sorted with duplicates removed, so 5,2, 2
    // becomes 2,5.
    EXPECT_EQ(parseCpuList("0-3,8-11"), (V{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(parseCpuList("5,2, 2"), (V{2, 5}));
    // Descending ranges, double dashes, a leading dash and non-numbers are dropped. Empty tokens
    // and spaces around a dash are tolerated, as 7,,1 - 2 shows.
    EXPECT_EQ(parseCpuList("3-1,1-2-3,-4,x"), V{});
    EXPECT_EQ(parseCpuList(""), V{});
    EXPECT_EQ(parseCpuList("7,,1 - 2"), (V{1, 2, 7}));
    // Ranges no kernel writes are malformed tokens, not a request to list
    // 2^64 numbers; the tokens around them still count.
    EXPECT_EQ(parseCpuList("1,0-18446744073709551615,3"), (V{1, 3}));
    // 0-1048576 spans 2^20+1 numbers and is rejected, while 0-1048575 spans exactly 2^20 and is
    // accepted, which pins the largest allowed range length.
    EXPECT_EQ(parseCpuList("4,0-1048576"), (V{4}));
    EXPECT_EQ(parseCpuList("0-1048575").size(), std::size_t{1} << 20);
}

TEST(HardwareSnapshot, CpuInfoBlocks) {
    struct Case {
        const char* text;
        std::uint64_t physical;
        const char* model;
    };
    // Physical cores are the distinct (physical id, core id) pairs, and the model is taken from
    // the first model name line.
    const Case cases[] = {
        // two hardware threads of one core count once
        {"processor\t: 0\nmodel name\t: Alpha\nphysical id\t: 0\ncore id\t: 0\n\n"
         "processor\t: 1\nmodel name\t: Beta\nphysical id\t: 0\ncore id\t: 0\n\n",
         1, "Alpha"},
        // no core id lines: one core per processor value
        {"processor : 0\n\nprocessor : 1\n\nprocessor : 2\n\nprocessor : 3\n", 4, "unknown"},
        // no physical id: counted under 0; whitespace-only line does not close a block
        {"processor : 0\ncore id : 1\n   \ncore id : 2\n\nprocessor : 1\ncore id : 1\n", 2, "unknown"},
        // different packages
        {"physical id : 0\ncore id : 0\n\nphysical id : 1\ncore id : 0\n", 2, "unknown"},
    };
    for (const auto& c : cases) {
        FixtureRoot fx;
        fx.write("proc/cpuinfo", c.text);
        // The fixture holds only proc/cpuinfo, so the logical count is not pinned here; the test
        // only requires it to be at least 1.
        CpuInfo info = probeCpuInfo(fx.str());
        EXPECT_EQ(info.status, ProbeStatus::OK);
        EXPECT_EQ(info.physical_cores, c.physical) << c.text;
        EXPECT_EQ(info.model, c.model);
        EXPECT_GE(info.logical_cores, 1u);
    }
    // With no cpuinfo file the probe still reports OK, falls back to the unknown model and sets
    // physical cores equal to logical cores.
    FixtureRoot empty;
    CpuInfo none = probeCpuInfo(empty.str());
    EXPECT_EQ(none.status, ProbeStatus::OK);
    EXPECT_EQ(none.model, "unknown");
    EXPECT_EQ(none.physical_cores, none.logical_cores);
}

TEST(HardwareSnapshot, Memory) {
    // Per the expectations below, the second and third numbers times the fourth give the total
    // figure (1000*4096) and the free-RAM figure (300*4096).
    MemorySummary s{true, 1000, 300, 4096};
    FixtureRoot fx;
    fx.write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:   250 kB\nMemAvailable: 9 kB\n");
    // false selects total memory from the summary. true selects available memory from the first
    // MemAvailable line in kB (250*1024), so the later duplicate is ignored.
    EXPECT_EQ(probeMemory(false, s, fx.str()).bytes, 1000u * 4096u);
    EXPECT_EQ(probeMemory(true, s, fx.str()).bytes, 250u * 1024u);

    FixtureRoot no_avail;
    no_avail.write("proc/meminfo", "MemTotal: 100 kB\nMemFree: 5 kB\n");
    // Without a MemAvailable line, the available figure falls back to free RAM from the summary,
    // 300*4096, and the status stays OK.
    auto m = probeMemory(true, s, no_avail.str());
    EXPECT_EQ(m.status, ProbeStatus::OK);
    EXPECT_EQ(m.bytes, 300u * 4096u);

    // The figure is the field after the label: a label run together with a
    // number, or a figure of 2^54 kB and more, is unusable (free RAM instead).
    for (const char* text :
         {"MemAvailable:250 kB\n", "MemAvailable: 18014398509481984 kB\n", "MemAvailable: 25x kB\n"}) {
        FixtureRoot bad;
        bad.write("proc/meminfo", text);
        EXPECT_EQ(probeMemory(true, s, bad.str()).bytes, 300u * 4096u) << text;
    }

    // UINT64_MAX units of 16 bytes overflow 64 bits, and the probe reports 0 bytes instead of a
    // wrapped product.
    MemorySummary overflow{true, UINT64_MAX, 1, 16};
    EXPECT_EQ(probeMemory(false, overflow, fx.str()).bytes, 0u);

    // A value-initialised summary acts as a failed system query: total memory becomes ERROR and
    // the two memory diagnostics appear in this order. The absent NUMA tree adds nothing to the
    // list.
    MemorySummary failed{};
    auto snap = collectHardwareSnapshot(fx.str(), failed);
    EXPECT_EQ(snap.total_memory.status, ProbeStatus::ERROR);
    ASSERT_EQ(snap.diagnostics.size(), 2u);
    EXPECT_EQ(snap.diagnostics[0], "total_memory:sysinfo failed");
    EXPECT_EQ(snap.diagnostics[1], "available_memory:sysinfo failed");
}

TEST(HardwareSnapshot, NumaNodes) {
    FixtureRoot fx;
    const std::string base = "sys/devices/system/node/";
    fx.write(base + "node10/cpulist", "8-11\n");
    // A per-node meminfo line prefixed with the node label still yields MemTotal in kB, so 2048 kB
    // becomes 2048*1024 bytes.
    fx.write(base + "node10/meminfo", "Node 10 MemTotal:       2048 kB\nNode 10 MemFree: 1 kB\n");
    fx.write(base + "node2/cpulist", "0-3,8-11\n");
    fx.write(base + "node2/meminfo", "MemTotal: 4 kB\n");
    // A node directory with neither file is still listed, with no CPUs and zero memory.
    fs::create_directories(fx.root / (base + "node3"));  // no cpulist, no meminfo
    fs::create_directories(fx.root / (base + "node"));
    fs::create_directories(fx.root / (base + "nodeX"));
    fs::create_directories(fx.root / (base + "possible"));
    fx.write(base + "node7", "a plain file");
    // Only entries named node followed by a decimal id are nodes. Bare node, nodeX, possible and
    // the plain file node7 are skipped, and results are sorted by numeric id (2, 3, 10), not by
    // name.
    NumaInfo numa = probeNumaNodes(fx.str());
    ASSERT_EQ(numa.status, ProbeStatus::OK);
    ASSERT_EQ(numa.nodes.size(), 3u);
    EXPECT_EQ(numa.nodes[0].node_id, 2u);
    EXPECT_EQ(numa.nodes[0].cpus.size(), 8u);
    EXPECT_EQ(numa.nodes[0].memory_bytes, 4096u);
    EXPECT_EQ(numa.nodes[1].node_id, 3u);
    EXPECT_TRUE(numa.nodes[1].cpus.empty());
    EXPECT_EQ(numa.nodes[1].memory_bytes, 0u);
    EXPECT_EQ(numa.nodes[2].node_id, 10u);
    EXPECT_EQ(numa.nodes[2].memory_bytes, 2048u * 1024u);

    FixtureRoot missing;
    NumaInfo m = probeNumaNodes(missing.str());
    // An absent node directory is MISSING rather than an error, and the snapshot adds no
    // diagnostic for it.
    EXPECT_EQ(m.status, ProbeStatus::MISSING);
    EXPECT_EQ(m.detail, "numa node sysfs missing");
    auto snap = collectHardwareSnapshot(missing.str(), MemorySummary{true, 1, 1, 1});
    EXPECT_TRUE(snap.diagnostics.empty());

    FixtureRoot no_nodes;
    fs::create_directories(no_nodes.root / "sys/devices/system/node/possible");
    // A node directory that exists but holds only non-node entries reports this detail.
    EXPECT_EQ(probeNumaNodes(no_nodes.str()).detail, "no NUMA node entries detected");

    // A symbolic link to a node directory is a node; one to a file is not.
    FixtureRoot linked;
    linked.write("elsewhere/cpulist", "4\n");
    linked.write("elsewhere_file", "x");
    fs::create_directories(linked.root / "sys/devices/system/node");
    // Symlinks are followed: node1 points to a directory and counts, while node5 points to a file
    // and is skipped like a plain file.
    fs::create_directory_symlink(linked.root / "elsewhere", linked.root / (base + "node1"));
    fs::create_symlink(linked.root / "elsewhere_file", linked.root / (base + "node5"));
    NumaInfo l = probeNumaNodes(linked.str());
    ASSERT_EQ(l.nodes.size(), 1u);
    EXPECT_EQ(l.nodes[0].node_id, 1u);
    EXPECT_EQ(l.nodes[0].cpus, std::vector<std::uint64_t>{4});

    // A root that exists but cannot be listed: an error, reported in the
    // diagnostics (a missing root is not).
    FixtureRoot unlistable;
    // A regular file in place of the node directory exists but cannot be iterated; the probe
    // reports ERROR, and the snapshot diagnostic carries the numa: prefix.
    unlistable.write("sys/devices/system/node", "not a directory");
    NumaInfo u = probeNumaNodes(unlistable.str());
    EXPECT_EQ(u.status, ProbeStatus::ERROR);
    EXPECT_EQ(u.detail, "numa node sysfs iteration failed");
    const auto with_error = collectHardwareSnapshot(unlistable.str(), MemorySummary{true, 1, 1, 1});
    EXPECT_EQ(with_error.diagnostics, std::vector<std::string>{"numa:numa node sysfs iteration failed"});
}

TEST(HardwareSnapshot, FingerprintAndStatusText) {
    // An out-of-range enum value maps to unknown instead of failing.
    EXPECT_STREQ(probe_status_to_string(static_cast<ProbeStatus>(7)), "unknown");
    EXPECT_STREQ(probe_status_to_string(ProbeStatus::MISSING), "missing");
    HardwareSnapshot s;
    s.cpu.status = ProbeStatus::OK;
    s.cpu.logical_cores = 8;
    s.cpu.physical_cores = 4;
    s.cpu.model = "Test CPU";
    s.total_memory.status = ProbeStatus::OK;
    s.total_memory.bytes = 8192;
    // Sixteen hex digits plus the terminating null.
    char expect[17];
    // The digested text joins fields with |: CPU status, logical and physical cores and model,
    // then status and figure for total memory, available memory and GPU. Probes left at their
    // defaults print missing and 0.
    std::snprintf(expect, sizeof expect, "%016llx",
                  static_cast<unsigned long long>(fnv1a("ok|8|4|Test CPU|ok|8192|missing|0|missing|0")));
    EXPECT_EQ(getHardwareFingerprint(s), expect);

    // Timestamp, CPU detail text and available bytes while that probe is missing are all left out
    // of the digest, so changing them keeps the fingerprint; a model change alters it.
    HardwareSnapshot t = s;
    t.timestamp_ms = 123;
    t.available_memory.bytes = 99;
    t.cpu.detail = "x";
    EXPECT_EQ(getHardwareFingerprint(t), getHardwareFingerprint(s));
    t.cpu.model = "Other CPU";
    EXPECT_NE(getHardwareFingerprint(t), getHardwareFingerprint(s));

    // has_cuda_gpu needs at least one device and an OK GPU status; either alone is not enough.
    EXPECT_FALSE(has_cuda_gpu(s));
    s.gpu.devices.push_back({});
    s.gpu.status = ProbeStatus::ERROR;
    EXPECT_FALSE(has_cuda_gpu(s));
    s.gpu.status = ProbeStatus::OK;
    EXPECT_TRUE(has_cuda_gpu(s));
    // Each device adds "|index:name:major.minor:bytes" to the digested text.
    s.gpu.devices[0] = {1, "Card", 8, 6, 1024};
    std::snprintf(expect, sizeof expect, "%016llx",
                  static_cast<unsigned long long>(fnv1a("ok|8|4|Test CPU|ok|8192|missing|0|ok|1|1:Card:8.6:1024")));
    EXPECT_EQ(getHardwareFingerprint(s), expect);
}

TEST(HardwareSnapshot, LiveMachine) {
    // Two live snapshots on the same host must give the same fingerprint, because what changes
    // between calls, such as the timestamp, is not digested.
    auto a = collectHardwareSnapshot();
    auto b = collectHardwareSnapshot();
    EXPECT_EQ(a.cpu.status, ProbeStatus::OK);
    // In this build the GPU probe reports MISSING with this detail.
    EXPECT_EQ(a.gpu.status, ProbeStatus::MISSING);
    EXPECT_EQ(a.gpu.detail, "cuda runtime not compiled");
    EXPECT_FALSE(has_cuda_gpu(a));
    EXPECT_EQ(getHardwareFingerprint(a), getHardwareFingerprint(b));
    EXPECT_EQ(getHardwareFingerprint(a).size(), 16u);
    EXPECT_GT(a.timestamp_ms, 1600000000000LL);
}
