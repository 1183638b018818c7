// Every file function of kelvo::io (and the serialization manager's two)
// refuses a path holding a NUL byte as an invalid argument before it touches
// any file: the system's calls would take the path only up to the NUL and
// write or read another file.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmap_fixtures.hpp"
#include "npy_outcome.hpp"
#include "serialization/core/serialization_manager.hpp"
#include "serialization/files/diagram_io.hpp"
#include "serialization/files/mmap_file.hpp"
#include "serialization/files/npy.hpp"

namespace {

using kelvo_test::Outcome;
using kelvo_test::outcomeOf;

// Each listed call gets the same path, cut by a NUL after "good.npy", while good.npy itself exists
// with known contents.
TEST(FilePaths, NulByteIsAnInvalidArgumentAndTouchesNoFile) {
    kelvo_test::TempDir dir;
    const std::string good = dir / "good.npy";
    const std::string old = "old contents";
    // "good.npy\0.bak": the system would see "good.npy".
    const std::string cut = good + std::string(1, '\0') + ".bak";

    // Arguments each call accepts apart from the path: a one-element array with 8 data bytes, an
    // empty diagram, a default config and a three-byte frame.
    kelvo::io::NpyArray array;
    array.header.shape = {1};
    array.data.assign(8, 1);
    kelvo::persistence::Diagram diagram;
    kelvo::io::DiagramIOConfig config;
    const char frame_data[] = {1, 2, 3};
    auto& manager = kelvo::serialization::SerializationManager::instance();

    // The names feed SCOPED_TRACE, so a failure names the call that misbehaved.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"saveNpy", [&] { kelvo::io::saveNpy(cut, array); }},
        {"saveNpyData", [&] { kelvo::io::saveNpyData(cut, array.header, array.data.data(), 8); }},
        {"loadNpy", [&] { kelvo::io::loadNpy(cut); }},
        {"NpyFileReader", [&] { kelvo::io::NpyFileReader r(cut, kelvo::io::NpyHeaderRules::NumPy); }},
        {"mmapReadFile", [&] { kelvo::io::mmapReadFile(cut); }},
        {"mmapWriteFile", [&] { kelvo::io::mmapWriteFile(cut, 16); }},
        {"saveDiagramToFile", [&] { kelvo::io::saveDiagramToFile(diagram, cut, config); }},
        {"loadDiagramFromFile", [&] { kelvo::io::loadDiagramFromFile(cut, kelvo::io::DiagramFormat::TEXT); }},
        {"saveDiagramMmap", [&] { kelvo::io::saveDiagramMmap(cut, diagram); }},
        {"loadDiagramMmap", [&] { kelvo::io::loadDiagramMmap(cut, kelvo::io::DiagramFormat::BINARY); }},
        {"SerializationManager::saveToFile",
         [&] {
             manager.saveToFile(cut, "nul-path-schema", frame_data, sizeof frame_data,
                                kelvo::serialization::SerializationFormat::FLATBUFFERS);
         }},
        {"SerializationManager::loadFromFile",
         [&] { manager.loadFromFile(cut, "nul-path-schema", kelvo::serialization::SerializationFormat::FLATBUFFERS); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // good.npy is rewritten before each call so one call's effect cannot hide another's.
        kelvo_test::writeBytes(good, old);
        // Each call must be refused with the invalid-argument outcome and this message.
        EXPECT_EQ(outcomeOf(call), (Outcome{"invalid", "embedded null byte"}));
        // good.npy keeps its contents and no other entry appears, so nothing was written through
        // the cut name.
        EXPECT_EQ(kelvo_test::readBytes(good), old);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"good.npy"});
    }
}

}  // namespace
