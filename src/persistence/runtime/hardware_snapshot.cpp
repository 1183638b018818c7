/*
 * Probes a Linux machine from text files under an optional root prefix and from one sysinfo call,
 * and puts the results into a snapshot. The rooted collectHardwareSnapshot runs the CPU probe,
 * then two memory probes that share one sysinfo summary, then the NUMA probe, and marks the GPU
 * part missing. The small parsers serve those probes. getHardwareFingerprint hashes the stable
 * fields of a snapshot.
 */
#include "persistence/runtime/hardware_snapshot.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <set>
#include <sstream>
#include <thread>

namespace kelvo::runtime {
namespace detail {
namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Returns false when a*b wraps past 2^64 - 1; callers then discard out.
bool mulFits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// First "<label> <number> kB" figure of a meminfo-style file, in bytes.  A
// line may carry a leading "Node N " prefix, as per-node meminfo files do.
std::uint64_t meminfoFigure(const std::string& path, std::string_view label, bool allow_node_prefix) {
    // Returns 0 for a missing file, a missing label, or an unreadable or oversized number, so 0
    // also means "not found".
    std::ifstream in(path);
    if (!in) return 0;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        // When allowed, drops "Node", spaces and digits, so "Node 0 MemTotal: 8 kB" becomes
        // "MemTotal: 8 kB". Without digits the line stays as it is and cannot match the label.
        if (allow_node_prefix && rest.rfind("Node", 0) == 0) {
            std::size_t p = 4;
            while (p < rest.size() && isSpace(rest[p])) ++p;
            std::size_t q = p;
            while (q < rest.size() && rest[q] >= '0' && rest[q] <= '9') ++q;
            if (q > p && q > 4) {
                rest.remove_prefix(q);
                while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
            }
        }
        if (rest.rfind(label, 0) != 0) continue;
        rest.remove_prefix(label.size());
        // The line is split at white space: a label run together with its
        // number ("MemTotal:123") leaves no readable number.
        if (!rest.empty() && !isSpace(rest.front())) return 0;
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        // The number ends at the next white space, which drops the "kB" unit: "MemTotal: 16384 kB"
        // gives 16777216 bytes.
        std::size_t end = 0;
        while (end < rest.size() && !isSpace(rest[end])) ++end;
        std::uint64_t kb = 0;
        if (!parseUnsignedDecimal(rest.substr(0, end), kb)) return 0;
        // At 2^54 kB or more, multiplying by 1024 (2^10) would pass 2^64 - 1, so such a figure
        // reads as 0.
        if (kb > (std::uint64_t{1} << 54) - 1) return 0;
        return kb * 1024;
    }
    return 0;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
    // Uses the whitespace classes of the global locale, unlike isSpace. An all-space input gives
    // an empty string.
    const std::locale loc;
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(text[b], loc)) ++b;
    while (e > b && std::isspace(text[e - 1], loc)) --e;
    return std::string(text.substr(b, e - b));
}

// After trimming, only digits are accepted: no sign and no empty text. out is written only on
// success.
bool parseUnsignedDecimal(std::string_view text, std::uint64_t& out) {
    const std::string t = trimWhitespace(text);
    if (t.empty()) return false;
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checks that value*10 + digit stays within 2^64 - 1 before computing it.
        // "18446744073709551615" passes, while "18446744073709551616" fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

std::vector<std::uint64_t> parseCpuList(std::string_view text) {
    // A cpulist names CPUs of one machine; a range or a list longer than this
    // cannot come from the kernel and would otherwise exhaust memory (a range
    // such as 0-18446744073709551615), so it is treated as malformed.
    constexpr std::uint64_t kMaxCpuEntries = std::uint64_t{1} << 20;
    std::vector<std::uint64_t> cpus;
    std::size_t start = 0;
    // Also parses the token after the last comma, and an empty token adds nothing. For example,
    // "0-2,5,,7" gives 0,1,2,5,7.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view token = text.substr(start, comma - start);
        const std::size_t dash = token.find('-');
        if (dash != std::string_view::npos) {
            std::uint64_t lo = 0, hi = 0;
            // Both ends must parse and lo <= hi, and the list may then hold at most 2^20 entries.
            // A range that fails any check, such as "5-3", is dropped whole. Duplicates count
            // toward the limit before deduplication.
            if (parseUnsignedDecimal(token.substr(0, dash), lo) && parseUnsignedDecimal(token.substr(dash + 1), hi) &&
                lo <= hi && hi - lo < kMaxCpuEntries && cpus.size() + (hi - lo) < kMaxCpuEntries) {
                // The test v == hi comes after the push, so a range ending at 2^64 - 1 stops
                // before v wraps to 0.
                for (std::uint64_t v = lo;; ++v) {
                    cpus.push_back(v);
                    if (v == hi) break;
                }
            }
        } else {
            std::uint64_t v = 0;
            if (parseUnsignedDecimal(token, v) && cpus.size() < kMaxCpuEntries) cpus.push_back(v);
        }
        start = comma + 1;
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

CpuInfo probeCpuInfo(const std::string& root) {
    CpuInfo info;
    // hardware_concurrency may return 0, so at least 1 logical core is reported. The status is OK
    // even when /proc/cpuinfo cannot be read.
    info.logical_cores = std::thread::hardware_concurrency();
    if (info.logical_cores == 0) info.logical_cores = 1;
    info.status = ProbeStatus::OK;
    std::ifstream in(root + "/proc/cpuinfo");
    if (!in) {
        info.physical_cores = info.logical_cores;
        info.model = "unknown";
        return info;
    }
    // Blank lines separate the blocks, and each block yields one "physical:core" key. physical_id
    // starts at "0" so that a block with no "physical id" line still forms a key.
    std::string physical_id = "0", core_id, model;
    std::set<std::string> cores;
    auto record = [&] {
        if (!core_id.empty()) cores.insert(physical_id + ":" + core_id);
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            record();
            physical_id.assign(1, '0');
            core_id.clear();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trimWhitespace(std::string_view(line).substr(0, colon));
        const std::string value = trimWhitespace(std::string_view(line).substr(colon + 1));
        if (key == "model name") {
            if (model.empty()) model = value;
        } else if (key == "physical id") {
            physical_id = value;
        } else if (key == "core id") {
            core_id = value;
        } else if (key == "processor") {
            // A block without a "core id" line is keyed by its processor number, and a later "core
            // id" in the same block replaces it.
            if (core_id.empty()) core_id = value;
        }
    }
    record();
    // Counts distinct keys, so siblings that share a core count once: blocks keyed 0:0, 0:0 and
    // 0:1 give 2.
    info.physical_cores = cores.empty() ? info.logical_cores : cores.size();
    info.model = model.empty() ? "unknown" : model;
    return info;
}

MemorySummary querySysinfo() {
    MemorySummary s;
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return s;
    s.ok = true;
    s.total_ram = si.totalram;
    s.free_ram = si.freeram;
    s.unit = si.mem_unit;
    return s;
}

// With available false, the total comes from sysinfo. With available true, MemAvailable is
// preferred, with sysinfo free RAM as the fallback. sysinfo figures count mem_unit bytes and
// become 0 when the product overflows.
MemoryInfo probeMemory(bool available, const MemorySummary& summary, const std::string& root) {
    MemoryInfo info;
    if (!summary.ok) {
        info.status = ProbeStatus::ERROR;
        info.detail = "sysinfo failed";
        return info;
    }
    info.status = ProbeStatus::OK;
    std::uint64_t bytes = 0;
    if (!available) {
        info.bytes = mulFits(summary.total_ram, summary.unit, bytes) ? bytes : 0;
        return info;
    }
    const std::uint64_t figure = meminfoFigure(root + "/proc/meminfo", "MemAvailable:", false);
    // A MemAvailable of 0 kB cannot be told apart from a missing line, so it also falls back to
    // free RAM.
    if (figure != 0) {
        info.bytes = figure;
    } else {
        info.bytes = mulFits(summary.free_ram, summary.unit, bytes) ? bytes : 0;
    }
    return info;
}

NumaInfo probeNumaNodes(const std::string& root) {
    namespace fs = std::filesystem;
    NumaInfo info;
    const fs::path dir = fs::path(root + "/sys/devices/system/node");
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) {
        info.status = ProbeStatus::MISSING;
        info.detail = "numa node sysfs missing";
        return info;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) {
        info.status = ProbeStatus::ERROR;
        info.detail = "numa node sysfs iteration failed";
        return info;
    }
    bool failed = false;
    for (; it != fs::directory_iterator();) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        const bool is_dir = entry.is_directory(type_ec);  // follows symbolic links
        if (!type_ec && is_dir) {
            const std::string name = entry.path().filename().string();
            std::uint64_t id = 0;
            // Only directories named "node" followed by digits count, such as "node0". A missing
            // cpulist gives no CPUs, and a missing meminfo gives 0 bytes.
            if (name.size() > 4 && name.compare(0, 4, "node") == 0 &&
                parseUnsignedDecimal(std::string_view(name).substr(4), id)) {
                NumaNodeInfo node;
                node.node_id = id;
                std::ifstream cpulist(entry.path() / "cpulist");
                std::string first;
                if (cpulist && std::getline(cpulist, first)) node.cpus = parseCpuList(first);
                node.memory_bytes = meminfoFigure((entry.path() / "meminfo").string(), "MemTotal:", true);
                info.nodes.push_back(std::move(node));
            }
        }
        // Stepping with an error code avoids exceptions. If a step fails, the nodes read so far
        // are kept, and they still make the status OK.
        it.increment(ec);
        if (ec) {
            failed = true;
            break;
        }
    }
    if (info.nodes.empty()) {
        info.status = failed ? ProbeStatus::ERROR : ProbeStatus::MISSING;
        info.detail = failed ? "numa node sysfs iteration failed" : "no NUMA node entries detected";
        return info;
    }
    std::sort(info.nodes.begin(), info.nodes.end(),
              [](const NumaNodeInfo& a, const NumaNodeInfo& b) { return a.node_id < b.node_id; });
    info.status = ProbeStatus::OK;
    return info;
}

HardwareSnapshot collectHardwareSnapshot(const std::string& root, const MemorySummary& summary) {
    HardwareSnapshot snap;
    snap.timestamp_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000000);
    snap.cpu = probeCpuInfo(root);
    snap.total_memory = probeMemory(false, summary, root);
    snap.available_memory = probeMemory(true, summary, root);
    snap.numa = probeNumaNodes(root);
    snap.gpu.status = ProbeStatus::MISSING;
    snap.gpu.detail = "cuda runtime not compiled";
    if (snap.cpu.status != ProbeStatus::OK) snap.diagnostics.push_back("cpu:" + snap.cpu.detail);
    if (snap.total_memory.status != ProbeStatus::OK)
        snap.diagnostics.push_back("total_memory:" + snap.total_memory.detail);
    if (snap.available_memory.status != ProbeStatus::OK)
        snap.diagnostics.push_back("available_memory:" + snap.available_memory.detail);
    // A MISSING NUMA or GPU part adds no diagnostic, unlike a CPU or memory part that is not OK.
    if (snap.numa.status == ProbeStatus::ERROR) snap.diagnostics.push_back("numa:" + snap.numa.detail);
    if (snap.gpu.status == ProbeStatus::ERROR) snap.diagnostics.push_back("gpu:" + snap.gpu.detail);
    return snap;
}

}  // namespace detail

HardwareSnapshot collectHardwareSnapshot() { return detail::collectHardwareSnapshot("", detail::querySysinfo()); }

const char* probe_status_to_string(ProbeStatus status) {
    switch (static_cast<std::int32_t>(status)) {
        case 0:
            return "ok";
        case 1:
            return "missing";
        case 2:
            return "error";
        default:
            return "unknown";
    }
}

bool has_cuda_gpu(const HardwareSnapshot& s) { return s.gpu.status == ProbeStatus::OK && !s.gpu.devices.empty(); }

// Fields are joined by "|" in a fixed order. The timestamp, available memory, NUMA node contents
// and diagnostics are left out.
std::string getHardwareFingerprint(const HardwareSnapshot& s) {
    std::string d;
    d += probe_status_to_string(s.cpu.status);
    d += "|" + std::to_string(s.cpu.logical_cores);
    d += "|" + std::to_string(s.cpu.physical_cores);
    d += "|" + s.cpu.model;
    d += "|";
    d += probe_status_to_string(s.total_memory.status);
    d += "|" + std::to_string(s.total_memory.bytes);
    d += "|";
    d += probe_status_to_string(s.numa.status);
    d += "|" + std::to_string(s.numa.nodes.size());
    d += "|";
    d += probe_status_to_string(s.gpu.status);
    d += "|" + std::to_string(s.gpu.devices.size());
    for (const auto& g : s.gpu.devices) {
        d += '|';
        d += std::to_string(g.index);
        d += ':';
        d += g.name;
        d += ':';
        d += std::to_string(g.compute_major);
        d += '.';
        d += std::to_string(g.compute_minor);
        d += ':';
        d += std::to_string(g.memory_bytes);
    }
    // FNV-1a 64: each byte is xored into the hash, which is then multiplied by the prime, wrapping
    // modulo 2^64.
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : d) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string(buf, 16);
}

}  // namespace kelvo::runtime
