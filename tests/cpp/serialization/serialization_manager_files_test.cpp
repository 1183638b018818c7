// The serialization manager's file operations: complete frames only, old
// files kept on every failure, mapping errors passed through.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "mmap_fixtures.hpp"
#include "serialization/core/serialization_manager.hpp"

namespace ser = kelvo::serialization;
using ser::SchemaVersion;
using ser::SerializationFormat;

namespace {

// Registers on the process-wide manager, so the schema stays registered for later tests in the
// same process. Registering the same name and range again is repeated harmlessly.
void registerSchema(const std::string& name, SchemaVersion lo, SchemaVersion hi) {
    ser::SchemaMetadata m;
    m.schema_name = name;
    m.min_compatible_version = lo;
    m.max_compatible_version = hi;
    ser::SerializationManager::instance().registerSchema(m);
}

// Returns the runtime_error text, or a marker when nothing is thrown. Other exception types escape
// and fail the test.
std::string runtimeErrorText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// The expected file is a 12-byte header followed by the five payload bytes. The explicit length
// keeps the embedded zero bytes inside the std::string.
const std::string kFrameOfHello = std::string("1LBF\x00\x00\x00\x01\x05\x00\x00\x00", 12) + "hello";

}  // namespace

TEST(SerializationManagerFiles, SaveLoadAndOverwrite) {
    kelvo_test::TempDir dir;
    auto& m = ser::SerializationManager::instance();
    registerSchema("files.ok", {1, 0, 0}, {1, 0, 0});
    const std::string path = dir / "f.bin";
    // The 1000-byte prefill checks that saving replaces the file outright, leaving exactly the
    // 17-byte frame with no leftover tail.
    kelvo_test::writeBytes(path, std::string(1000, 'z'));
    ASSERT_TRUE(m.saveToFile(path, "files.ok", "hello", 5, SerializationFormat::FLATBUFFERS).value());
    EXPECT_EQ(kelvo_test::readBytes(path), kFrameOfHello);
    EXPECT_EQ(m.loadFromFile(path, "files.ok", SerializationFormat::FLATBUFFERS).value(),
              (ser::Bytes{'h', 'e', 'l', 'l', 'o'}));
    // No other file remains in the directory after the save.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"f.bin"}));
}

TEST(SerializationManagerFiles, FailuresKeepTheOldFile) {
    kelvo_test::TempDir dir;
    auto& m = ser::SerializationManager::instance();
    registerSchema("files.ok", {1, 0, 0}, {1, 0, 0});
    registerSchema("files.v2", {2, 0, 0}, {2, 1, 0});
    const std::string path = dir / "keep.bin";
    kelvo_test::writeBytes(path, "old contents");

    // Saving uses no caller version, so the 2.0.0 to 2.1.0 schema refuses it as incompatible.
    auto refused = m.saveToFile(path, "files.v2", "x", 1, SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(refused.code, 0x401u);
    EXPECT_EQ(refused.message, "Schema version not compatible: files.v2");
    auto unknown = m.saveToFile(path, "files.never", "x", 1, SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(unknown.code, 0x501u);
    EXPECT_EQ(unknown.message, "Schema not found: files.never");
    // A null payload with length 1 is rejected by the FlatBuffers serializer and returned as a
    // result.
    auto bad = m.saveToFile(path, "files.ok", nullptr, 1, SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(bad.message, "Invalid FlatBuffers data: null payload");
    // The same null payload with length 0 under BINARY fails only at the file write, as a thrown
    // runtime_error carrying the system error text.
    EXPECT_EQ(runtimeErrorText([&] { (void)m.saveToFile(path, "files.ok", nullptr, 0, SerializationFormat::BINARY); }),
              "mmap write failed for: " + path + " (Invalid argument)");
    // After all four failures the old contents are intact and no stray file remains.
    EXPECT_EQ(kelvo_test::readBytes(path), "old contents");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"keep.bin"}));
}

TEST(SerializationManagerFiles, ReadFailures) {
    kelvo_test::TempDir dir;
    auto& m = ser::SerializationManager::instance();
    registerSchema("files.ok", {1, 0, 0}, {1, 0, 0});
    const std::string missing = dir / "missing.bin";
    EXPECT_EQ(runtimeErrorText([&] { (void)m.loadFromFile(missing, "files.ok", SerializationFormat::FLATBUFFERS); }),
              "Cannot open file for mmap read: " + missing + " (No such file or directory)");
    const std::string empty = dir / "empty.bin";
    // An empty file is not an exception but a 0x101 result whose message states the size.
    kelvo_test::writeBytes(empty, "");
    auto r = m.loadFromFile(empty, "files.ok", SerializationFormat::FLATBUFFERS);
    EXPECT_EQ(r.code, 0x101u);
    EXPECT_EQ(r.message, "Cannot read file: " + empty + ": the file is empty (0 bytes), so it holds no frame");
    // Only the message prefix is checked, leaving the trailing system text unpinned.
    const std::string nodir = dir / "no/such.bin";
    EXPECT_EQ(runtimeErrorText([&] {
                  (void)m.saveToFile(nodir, "files.ok", "x", 1, SerializationFormat::FLATBUFFERS);
              }).rfind("Cannot create file for mmap write: " + nodir + " (", 0),
              0u);
    // Passing the directory itself as a path fails when the file is opened for reading.
    EXPECT_EQ(runtimeErrorText([&] {
                  (void)m.loadFromFile(dir.path(), "files.ok", SerializationFormat::FLATBUFFERS);
              }).rfind("Cannot open file for mmap read: " + dir.path() + " (", 0),
              0u);
}
