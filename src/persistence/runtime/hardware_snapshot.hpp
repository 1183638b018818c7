#pragma once
// Description of the Linux machine the engine runs on: CPU, memory, NUMA nodes
// and GPUs.  Each part carries its own probe status; collection never fails as
// a whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::runtime {

enum class ProbeStatus : std::int32_t { OK = 0, MISSING = 1, ERROR = 2 };

struct CpuInfo {
    ProbeStatus status = ProbeStatus::MISSING;
    std::uint64_t logical_cores = 0;
    std::uint64_t physical_cores = 0;
    std::string model;
    std::string detail;
};

struct MemoryInfo {
    ProbeStatus status = ProbeStatus::MISSING;
    std::uint64_t bytes = 0;
    std::string detail;
};

struct NumaNodeInfo {
    std::uint64_t node_id = 0;
    std::vector<std::uint64_t> cpus;  // ascending, unique
    std::uint64_t memory_bytes = 0;
};

struct NumaInfo {
    ProbeStatus status = ProbeStatus::MISSING;
    std::vector<NumaNodeInfo> nodes;  // ascending node_id
    std::string detail;
};

struct GpuDeviceInfo {
    std::int32_t index = 0;
    std::string name;
    std::int32_t compute_major = 0;
    std::int32_t compute_minor = 0;
    std::uint64_t memory_bytes = 0;
};

struct GpuInfo {
    ProbeStatus status = ProbeStatus::MISSING;
    std::vector<GpuDeviceInfo> devices;
    std::string detail;
};

struct HardwareSnapshot {
    std::int64_t timestamp_ms = 0;
    CpuInfo cpu;
    MemoryInfo total_memory;
    MemoryInfo available_memory;
    NumaInfo numa;
    GpuInfo gpu;
    std::vector<std::string> diagnostics;
};

/// Describes the running machine from /proc/cpuinfo, sysinfo, /proc/meminfo and
/// /sys/devices/system/node.
HardwareSnapshot collectHardwareSnapshot();

/// 16 lower-case hex digits (FNV-1a 64) over the stable parts of a snapshot.
std::string getHardwareFingerprint(const HardwareSnapshot& snapshot);

/// "ok", "missing", "error", or "unknown" for any other value.
const char* probe_status_to_string(ProbeStatus status);

/// True when the GPU part is OK and lists at least one device.
bool has_cuda_gpu(const HardwareSnapshot& snapshot);

namespace detail {

/// The probes and parsers behind collectHardwareSnapshot.  `root` prefixes
/// every system path ("" = the live system) so tests can run on fixture trees.
std::string trimWhitespace(std::string_view text);
bool parseUnsignedDecimal(std::string_view text, std::uint64_t& out);
/// "0-3,8" style list; malformed tokens are skipped, and so is a range (or
/// the rest of a list) that would hold more than 2^20 CPU numbers.
std::vector<std::uint64_t> parseCpuList(std::string_view text);
CpuInfo probeCpuInfo(const std::string& root = "");
/// `sysinfo_ok`, `total_ram`, `free_ram`, `unit` stand for the sysinfo call.
struct MemorySummary {
    bool ok = false;
    std::uint64_t total_ram = 0;
    std::uint64_t free_ram = 0;
    std::uint64_t unit = 0;
};
MemorySummary querySysinfo();
MemoryInfo probeMemory(bool available, const MemorySummary& summary, const std::string& root = "");
NumaInfo probeNumaNodes(const std::string& root = "");
HardwareSnapshot collectHardwareSnapshot(const std::string& root, const MemorySummary& summary);

}  // namespace detail
}  // namespace kelvo::runtime
