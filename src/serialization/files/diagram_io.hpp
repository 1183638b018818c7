#pragma once
// Persistence diagrams as text, JSON or binary, in memory and in files.
//
// Only birth, death and dimension are stored; decoded pairs carry -1 as both
// simplex indices.  Numbers are written and read with a full stop as decimal
// point whatever the process locale.
//
// Binary (little-endian, 8 + 20n bytes): pair count n (u64), then per pair
// dimension (i32), birth (f64), death (f64).
// JSON, one line: {"version":1,"pairs":[[dim,birth,death],...]} with births
// as "%g", deaths as "%f" and infinite deaths as null.
// Text: the count on the first line, then one "dim birth death" line per
// pair ("%g"; inf, -inf, nan), every line ending in a line feed.
//
// Decoders are lenient and never raise on malformed input: unreadable
// numbers read as 0, missing pairs are absent, a count larger than the input
// reads only the pairs present.
#include <cstdint>
#include <string>
#include <vector>

#include "persistence/records.hpp"

namespace kelvo::io {

enum class DiagramFormat : std::int32_t { TEXT = 0, JSON = 1, BINARY = 2 };

/// Options of saveDiagramToFile; only `format` is read.
struct DiagramIOConfig {
    DiagramFormat format = DiagramFormat::TEXT;
};

std::vector<std::uint8_t> serializeDiagramBinary(const persistence::Diagram& diagram);
/// Reads the complete records present, at most the stored count.
persistence::Diagram deserializeDiagramBinary(const std::vector<std::uint8_t>& bytes);

std::string diagramToJson(const persistence::Diagram& diagram);
persistence::Diagram diagramFromJson(const std::string& text);

/// TEXT, JSON, or BINARY (the binary bytes carried in the string); an empty
/// string for any other format value.
std::string serializeDiagram(const persistence::Diagram& diagram, DiagramFormat format);
/// The decoder of `format`; an empty diagram for any other format value.
persistence::Diagram deserializeDiagram(const std::string& text, DiagramFormat format);

/// Writes serializeDiagram(diagram, config.format) to `path`, replacing an
/// existing file only once the new one is complete.  Returns false when the
/// file cannot be opened, written, closed or renamed (the old file is then
/// intact).  An unknown format writes an empty file and returns true.  A
/// path holding a NUL byte is no I/O failure but std::invalid_argument
/// "embedded null byte", raised before any file is touched (as by every file
/// function here).
bool saveDiagramToFile(const persistence::Diagram& diagram, const std::string& path, const DiagramIOConfig& config);
/// Decodes the bytes of a regular file; an empty diagram when it cannot be
/// opened or is not a regular file.  Never raises for I/O failures.
persistence::Diagram loadDiagramFromFile(const std::string& path, DiagramFormat format);

/// Writes the binary encoding through a memory-mapped file, flushed
/// synchronously.  Raises the runtime errors of mmapWriteFile.
void saveDiagramMmap(const std::string& path, const persistence::Diagram& diagram);
/// Maps the file read-only and decodes its bytes with `format`; an empty
/// file gives an empty diagram.  Raises the runtime errors of mmapReadFile.
persistence::Diagram loadDiagramMmap(const std::string& path, DiagramFormat format);

}  // namespace kelvo::io
