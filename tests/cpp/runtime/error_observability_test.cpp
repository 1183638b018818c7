// Error events (JSON and logfmt texts, escaping) and error observability
// (counts, lists, JSON report, Prometheus text).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/error/error_event.hpp"
#include "runtime/error/error_observability.hpp"

using kelvo::error::ErrorEvent;
using kelvo::error::ErrorObservability;
using kelvo::optimization::CallContract;
using kelvo::optimization::ErrorCode;
using ObservabilityConfig = ErrorObservability::ObservabilityConfig;

namespace {

// Splits the text at each '\n' and drops the newlines; for example "a\nb\n" gives {"a", "b"}. Text
// after the last newline is not returned and fails the expectation: "a\nb" gives {"a"} with start
// 2 against size 3.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "text does not end with a newline";
    return out;
}

// Only the duration is set; every other field keeps its default, so the tests can search for the
// duration alone.
ErrorEvent eventWithDuration(double d) {
    ErrorEvent e;
    e.duration_ms = d;
    return e;
}

}  // namespace

TEST(ErrorEventText, DefaultEvent) {
    const ErrorEvent e;
    // A default event writes every field, in a fixed order, with zero or empty values and an empty
    // metadata object.
    EXPECT_EQ(e.toJson(),
              "{\"error_code\":0,\"operation_name\":\"\",\"params_hash\":0,\"window_start_ns\":0,"
              "\"window_end_ns\":0,\"duration_ms\":0,\"error_message\":\"\",\"recovery_reason\":\"\","
              "\"timestamp_ns\":0,\"metadata\":{}}");
    // The logfmt line leaves out recovery_reason when it is empty and writes the empty operation
    // bare, but always quotes error_message.
    EXPECT_EQ(e.toStructuredLog(), "error_code=0 operation= duration_ms=0 error_message=\"\"");
}

TEST(ErrorEventText, FilledEventAndDoubles) {
    ErrorEvent e;
    e.error_code = ErrorCode::GPU_OOM;
    e.operation_name = "load";
    // The largest unsigned and signed 64-bit values must be written as full integers, with no
    // floating-point rounding.
    e.params_hash = std::numeric_limits<std::uint64_t>::max();
    e.window_start_ns = -5;
    e.window_end_ns = std::numeric_limits<std::int64_t>::max();
    e.duration_ms = 12.5;
    e.error_message = "boom";
    e.recovery_reason = "retry";
    e.timestamp_ns = 123;
    e.metadata = {{"host", "n1"}};
    // The code is written as its number, here 512 for GPU_OOM.
    EXPECT_EQ(e.toJson(),
              "{\"error_code\":512,\"operation_name\":\"load\",\"params_hash\":18446744073709551615,"
              "\"window_start_ns\":-5,\"window_end_ns\":9223372036854775807,\"duration_ms\":12.5,"
              "\"error_message\":\"boom\",\"recovery_reason\":\"retry\",\"timestamp_ns\":123,"
              "\"metadata\":{\"host\":\"n1\"}}");
    // The logfmt line carries only the code, operation, duration, message, reason and metadata;
    // the hash, window and timestamp appear only in JSON, and metadata values are quoted.
    EXPECT_EQ(e.toStructuredLog(),
              "error_code=512 operation=load duration_ms=12.5 error_message=\"boom\" recovery_reason=\"retry\" "
              "host=\"n1\"");

    // Doubles as a default output stream writes them; JSON has no NaN or
    // infinity, so those become null there.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* json;
        const char* logfmt;
    } doubles[] = {{0.0, "0", "0"},
                   {0.001, "0.001", "0.001"},
                   {1e6, "1e+06", "1e+06"},
                   {1234567.0, "1.23457e+06", "1.23457e+06"},
                   {-0.0, "-0", "-0"},
                   {-2.25, "-2.25", "-2.25"},
                   {inf, "null", "inf"},
                   {-inf, "null", "-inf"},
                   {std::numeric_limits<double>::quiet_NaN(), "null", "nan"}};
    for (const auto& d : doubles) {
        const ErrorEvent ev = eventWithDuration(d.value);
        // Including the trailing comma stops a short value from matching the start of a longer
        // one; for example "0" must not match inside "0.001".
        EXPECT_NE(ev.toJson().find(std::string("\"duration_ms\":") + d.json + ","), std::string::npos) << d.json;
        // The spaces on both sides match the whole value, since the duration sits between
        // operation and error_message.
        EXPECT_NE(ev.toStructuredLog().find(std::string(" duration_ms=") + d.logfmt + " "), std::string::npos)
            << d.logfmt;
    }
}

TEST(ErrorEventText, EscapingKeepsOneValidLine) {
    // Fixture: say "hi", a newline and a backslash.
    const std::string fixture = "say \"hi\"\n\\";
    // The expected JSON string turns the quote into \", the newline into \n and the backslash into
    // \\, and wraps the result in quotes.
    const std::string escaped = "\"say \\\"hi\\\"\\n\\\\\"";
    ErrorEvent e;
    e.operation_name = fixture;
    e.error_message = fixture;
    e.recovery_reason = std::string("tab\tcr\rbs\bff\fnul") + '\0' + "\x01\x1f\x7f" + "\xc3\xa9";
    // A quote in a metadata key is escaped in the key as well.
    e.metadata = {{"k\"ey", fixture}};
    const std::string reason = "\"tab\\tcr\\rbs\\bff\\fnul\\u0000\\u0001\\u001f\\u007f\xc3\xa9\"";
    EXPECT_EQ(e.toJson(), "{\"error_code\":0,\"operation_name\":" + escaped +
                              ",\"params_hash\":0,\"window_start_ns\":0,\"window_end_ns\":0,\"duration_ms\":0,"
                              "\"error_message\":" +
                              escaped + ",\"recovery_reason\":" + reason +
                              ",\"timestamp_ns\":0,\"metadata\":{\"k\\\"ey\":" + escaped + "}}");
    // logfmt quotes use the same escaping as JSON, and the metadata key is quoted here because it
    // contains a quote.
    EXPECT_EQ(e.toStructuredLog(), "error_code=0 operation=" + escaped + " duration_ms=0 error_message=" + escaped +
                                       " recovery_reason=" + reason + " \"k\\\"ey\"=" + escaped);

    // The bare operation value is quoted exactly when it holds a space, '=',
    // '"' or a control character; a backslash alone or UTF-8 stays bare.
    const struct {
        const char* operation;
        const char* written;
    } operations[] = {{"load", "load"},
                      {"a b", "\"a b\""},
                      {"a=b", "\"a=b\""},
                      {"a\"b", "\"a\\\"b\""},
                      {"a\nb", "\"a\\nb\""},
                      {"a\\b", "a\\b"},
                      {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},
                      {"", ""}};
    // Every case also checks that the line has no raw newline, so one event always stays on one
    // log line.
    for (const auto& o : operations) {
        ErrorEvent ev;
        ev.operation_name = o.operation;
        const std::string log = ev.toStructuredLog();
        EXPECT_EQ(log, std::string("error_code=0 operation=") + o.written + " duration_ms=0 error_message=\"\"");
        EXPECT_EQ(log.find('\n'), std::string::npos);
    }
}

TEST(ErrorObservabilityExport, FreshObjectAndPrefixes) {
    const ErrorObservability fresh{ObservabilityConfig{}};
    const std::string report = "{\"total_error_events\":0,\"error_code_counts\":{},\"operation_error_counts\":{}}";
    // A fresh object reports zero events and empty maps.
    EXPECT_EQ(fresh.exportErrorReport("1h"), report);
    // In both calls here, the window argument leaves the report unchanged.
    EXPECT_EQ(fresh.exportErrorReport("anything at all"), report);
    // Each Prometheus metric is a HELP line, a TYPE line and a sample line, named with the default
    // prefix, an underscore and the metric name.
    EXPECT_EQ(fresh.exportMetrics("prometheus"),
              "# HELP kelvo.tda_total_error_events Total error events\n"
              "# TYPE kelvo.tda_total_error_events counter\n"
              "kelvo.tda_total_error_events 0\n");
    // Only the exact lower-case name selects Prometheus text.
    for (const char* other : {"Prometheus", "text", "json", "prometheus ", ""}) {
        // Every other format name, including case and trailing-space variants and the empty
        // string, returns the JSON report.
        EXPECT_EQ(fresh.exportMetrics(other), report) << other;
    }
    ObservabilityConfig app;
    app.metric_prefix = "app";
    // Line index 2 is the sample line, so it shows the configured prefix on the metric name.
    EXPECT_EQ(lines(ErrorObservability(app).exportMetrics("prometheus"))[2], "app_total_error_events 0");
}

TEST(ErrorObservabilityExport, NineLinesAndReport) {
    ErrorObservability o{ObservabilityConfig{}};
    const CallContract contract;
    o.logErrorEvent("load", ErrorCode::GPU_OOM, contract, "first");
    o.logErrorEvent("load", ErrorCode::GPU_OOM, contract, "second");
    o.logErrorEvent("save", ErrorCode::IO_TIMEOUT, contract, "");

    const std::vector<std::string> got = lines(o.exportMetrics("prometheus"));
    // Three head lines for the total plus one three-line block for each of the two codes gives
    // nine lines.
    ASSERT_EQ(got.size(), 9u);
    const std::vector<std::string> head = {"# HELP kelvo.tda_total_error_events Total error events",
                                           "# TYPE kelvo.tda_total_error_events counter",
                                           "kelvo.tda_total_error_events 3"};
    const std::vector<std::string> block512 = {"# HELP kelvo.tda_error_code_512 Error count by code",
                                               "# TYPE kelvo.tda_error_code_512 counter", "kelvo.tda_error_code_512 2"};
    const std::vector<std::string> block256 = {"# HELP kelvo.tda_error_code_256 Error count by code",
                                               "# TYPE kelvo.tda_error_code_256 counter", "kelvo.tda_error_code_256 1"};
    auto expected = head;
    // The order of the code blocks is not fixed, so the expected list follows whichever block the
    // fourth line starts.
    const bool first512 = got[3] == block512[0];
    for (const auto* block : first512 ? std::vector{&block512, &block256} : std::vector{&block256, &block512}) {
        expected.insert(expected.end(), block->begin(), block->end());
    }
    EXPECT_EQ(got, expected);

    const std::string report = o.exportErrorReport("1h");
    // The order of map keys in the report is not fixed either, so all four combinations of code
    // order and operation order are accepted.
    const std::vector<std::string> codes = {"\"512\":2,\"256\":1", "\"256\":1,\"512\":2"};
    const std::vector<std::string> ops = {"\"load\":2,\"save\":1", "\"save\":1,\"load\":2"};
    bool matched = false;
    for (const auto& c : codes) {
        for (const auto& p : ops) {
            matched |= report == "{\"total_error_events\":3,\"error_code_counts\":{" + c +
                                     "},\"operation_error_counts\":{" + p + "}}";
        }
    }
    EXPECT_TRUE(matched) << report;
    // "text" is not the Prometheus name, so it returns the same report.
    EXPECT_EQ(o.exportMetrics("text"), report);

    // Operation names are JSON strings in the report.
    o.resetStats();
    // After the reset, the only operation is a name with a quote, a newline and a backslash, which
    // must appear escaped as a report key.
    o.logErrorEvent("say \"hi\"\n\\", ErrorCode::NUM_NAN, contract, "");
    EXPECT_EQ(o.exportErrorReport("1h"),
              "{\"total_error_events\":1,\"error_code_counts\":{\"768\":1},"
              "\"operation_error_counts\":{\"say \\\"hi\\\"\\n\\\\\":1}}");
}

TEST(ErrorObservabilityStats, CountsListsAndResets) {
    ErrorObservability o{ObservabilityConfig{}};
    ErrorEvent e;
    e.error_code = ErrorCode::NUM_NAN;
    e.operation_name = "fit";
    e.duration_ms = 2.5;
    o.logErrorEvent(e);
    CallContract contract;
    // The contract's operation name is ignored; the explicit "load" argument is counted.
    contract.operation_name = "ignored";
    o.logErrorEvent("load", ErrorCode::GPU_OOM, contract, "m");
    // A histogram update adds a duration but raises neither the event total nor any code or
    // operation count, so NUM_INF never appears below.
    o.updateErrorHistogram("fit", ErrorCode::NUM_INF, 7.0);
    // With the default configuration, correlation adds its duration to the "op" histogram and
    // leaves performance_correlations empty.
    o.correlatePerformanceWithErrors("op", 3.5, ErrorCode::NUM_NAN);
    // Metric increments, with or without labels, change none of the stats checked below.
    o.incrementMetric("requests", {});
    o.incrementMetric("requests", {{"code", "512"}, {"host", "a\"b"}});

    const auto s = o.getStats();
    EXPECT_EQ(s.total_error_events, 2u);
    EXPECT_EQ(s.error_code_counts,
              (std::unordered_map<ErrorCode, std::uint64_t>{{ErrorCode::NUM_NAN, 1}, {ErrorCode::GPU_OOM, 1}}));
    EXPECT_EQ(s.operation_error_counts, (std::unordered_map<std::string, std::uint64_t>{{"fit", 1}, {"load", 1}}));
    EXPECT_EQ(s.duration_histograms, (std::unordered_map<std::string, std::vector<double>>{
                                         {"fit", {2.5, 7.0}}, {"load", {0.0}}, {"op", {3.5}}}));
    EXPECT_TRUE(s.performance_correlations.empty());

    // With correlation off, the correlate call records nothing; with structured logging off, the
    // event is still counted and its duration kept.
    ObservabilityConfig off;
    off.enable_performance_correlation = false;
    off.enable_structured_logging = false;
    off.log_format = "logfmt";
    ErrorObservability quiet(off);
    quiet.correlatePerformanceWithErrors("op", 3.5, ErrorCode::NUM_NAN);
    quiet.logErrorEvent(e);
    const auto q = quiet.getStats();
    EXPECT_EQ(q.total_error_events, 1u);
    EXPECT_EQ(q.duration_histograms, (std::unordered_map<std::string, std::vector<double>>{{"fit", {2.5}}}));

    // A reset empties the total, both count maps and the histograms, and the report returns to the
    // fresh object's text.
    o.resetStats();
    const auto r = o.getStats();
    EXPECT_EQ(r.total_error_events, 0u);
    EXPECT_TRUE(r.error_code_counts.empty());
    EXPECT_TRUE(r.operation_error_counts.empty());
    EXPECT_TRUE(r.duration_histograms.empty());
    EXPECT_EQ(o.exportErrorReport("1h"),
              "{\"total_error_events\":0,\"error_code_counts\":{},\"operation_error_counts\":{}}");
}
