// JSON and GraphML text of Mapper graphs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mapper/graph_export.hpp"

using namespace kelvo::algorithms;

namespace {

// Builds a graph whose nodes take the given ids in order, each with `size` point indices. The
// expected texts show that count as "size", so the zero values do not matter. No expected text
// contains a centroid, so one fixed value serves. Edges are stored as given, so ends may point
// past the node list.
template <typename T>
MapperGraph<T> graph(std::vector<std::pair<std::size_t, std::size_t>> nodes,  // (id, size)
                     std::vector<MapperEdge<T>> edges) {
    MapperGraph<T> g;
    for (auto [id, size] : nodes) {
        MapperNode<T> n;
        n.id = id;
        n.point_indices.assign(size, 0);
        n.centroid = {T(9)};
        g.nodes.push_back(n);
    }
    g.edges = std::move(edges);
    return g;
}

}  // namespace

template <typename T>
class GraphExportTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every typed test below runs once with float weights and once with double weights.
TYPED_TEST_SUITE(GraphExportTest, Precisions);

// Compares the whole JSON and GraphML strings, so any change in field order, spacing or number
// form fails here.
TYPED_TEST(GraphExportTest, ExactTexts) {
    using T = TypeParam;
    struct Case {
        const char* name;
        MapperGraph<T> g;
        const char* json;
        const char* graphml;
    };
    // Tracing "ids differ from positions": edge {2,0} names the nodes at positions 2 and 0, which
    // are ids 12 and 10. In "edge ends beyond the nodes", {0,2} and {9,9} reach past the two nodes
    // and are dropped, but the kept edge is still "e1", its position in the edge list. The number
    // cases follow %g with six significant digits: 2/3 gives 0.666667, 0.00001 gives 1e-05,
    // 1234567 gives 1.23457e+06. The largest 64-bit overlap prints in full.
    const std::vector<Case> cases =
        {
            {"example", graph<T>({{0, 3}, {1, 2}}, {{0, 1, T(0.5), 1}}),
             R"({"nodes":[{"id":0,"size":3},{"id":1,"size":2}],"edges":[{"source":0,"target":1,"weight":0.5,"overlap_size":1}]})",
             R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n0"/><node id="n1"/><edge id="e0" source="n0" target="n1"><data key="weight">0.5</data></edge></graph></graphml>)"},
            {"empty", graph<T>({}, {}), R"({"nodes":[],"edges":[]})",
             R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"></graph></graphml>)"},
            {"nodes without edges, empty node", graph<T>({{4, 0}, {5, 1}}, {}),
             R"({"nodes":[{"id":4,"size":0},{"id":5,"size":1}],"edges":[]})",
             R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n4"/><node id="n5"/></graph></graphml>)"},
            // Edges store node positions; both texts name the ids of the nodes
            // there.  Edges keep their position as GraphML id.
            {"ids differ from positions",
             graph<T>({{10, 1}, {11, 1}, {12, 1}}, {{2, 0, T(1), 1}, {0, 1, T(1) / T(3), 7}}),
             R"({"nodes":[{"id":10,"size":1},{"id":11,"size":1},{"id":12,"size":1}],"edges":[{"source":12,"target":10,"weight":1,"overlap_size":1},{"source":10,"target":11,"weight":0.333333,"overlap_size":7}]})",
             R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n10"/><node id="n11"/><node id="n12"/><edge id="e0" source="n12" target="n10"><data key="weight">1</data></edge><edge id="e1" source="n10" target="n11"><data key="weight">0.333333</data></edge></graph></graphml>)"},
            // An edge with an end beyond the node list names no node: left out.
            {"edge ends beyond the nodes",
             graph<T>({{5, 2}, {3, 1}}, {{0, 2, T(1), 1}, {1, 0, T(0.5), 1}, {9, 9, T(1), 1}}),
             R"({"nodes":[{"id":5,"size":2},{"id":3,"size":1}],"edges":[{"source":3,"target":5,"weight":0.5,"overlap_size":1}]})",
             R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n5"/><node id="n3"/><edge id="e1" source="n3" target="n5"><data key="weight">0.5</data></edge></graph></graphml>)"},
            // JSON has no infinity or NaN: non-finite weights are null there.
            {"number forms",
             graph<T>({{0, 1}}, {{0, 0, T(2) / T(3), 0},
                                 {0, 0, T(0.00001), 18446744073709551615ull},
                                 {0, 0, T(1234567), 0},
                                 {0, 0, std::numeric_limits<T>::infinity(), 0},
                                 {0, 0, -std::numeric_limits<T>::infinity(), 0},
                                 {0, 0, std::numeric_limits<T>::quiet_NaN(), 0}}),
             R"({"nodes":[{"id":0,"size":1}],"edges":[{"source":0,"target":0,"weight":0.666667,"overlap_size":0},{"source":0,"target":0,"weight":1e-05,"overlap_size":18446744073709551615},{"source":0,"target":0,"weight":1.23457e+06,"overlap_size":0},{"source":0,"target":0,"weight":null,"overlap_size":0},{"source":0,"target":0,"weight":null,"overlap_size":0},{"source":0,"target":0,"weight":null,"overlap_size":0}]})", R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n0"/><edge id="e0" source="n0" target="n0"><data key="weight">0.666667</data></edge><edge id="e1" source="n0" target="n0"><data key="weight">1e-05</data></edge><edge id="e2" source="n0" target="n0"><data key="weight">1.23457e+06</data></edge><edge id="e3" source="n0" target="n0"><data key="weight">inf</data></edge><edge id="e4" source="n0" target="n0"><data key="weight">-inf</data></edge><edge id="e5" source="n0" target="n0"><data key="weight">nan</data></edge></graph></graphml>)"},
        };
    for (const auto& c : cases) {
        // Labels any failure with the case name, since every case shares the same two assertions.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_to_json(c.g), c.json);
        EXPECT_EQ(export_to_graphml(c.g), c.graphml);
    }
}

// Weights are printed as the %g conversion of the "C" locale prints them.
TEST(GraphExport, WeightsMatchPrintfG) {
    // The samples sit near %g's limits. 999999.5 rounds up to 1e+06, and 5e-324 is the smallest
    // subnormal double. -0.0 keeps its sign, and the float literals are widened to double before
    // printing.
    const double samples[] = {0.1, 1e-4, 9.9999949e-5, 123456, 999999.5, 1e6, 0.1f, 1.0f / 3.0f, 5e-324, 1.7e308, -0.0};
    for (double w : samples) {
        char expected[64];
        // The expected text is produced by snprintf itself. A C program starts in the "C" locale
        // until setlocale is called, so this matches the required form.
        std::snprintf(expected, sizeof expected, "%g", w);
        // Two nodes are needed so the edge's ends 0 and 1 both name a node and the edge is
        // written.
        MapperGraph<double> g = graph<double>({{0, 1}, {1, 1}}, {{0, 1, w, 1}});
        EXPECT_EQ(
            export_to_graphml(g),
            std::string(
                R"(<graphml><key id="weight" for="edge" attr.name="weight" attr.type="double"/><graph edgedefault="undirected"><node id="n0"/><node id="n1"/>)"
                R"(<edge id="e0" source="n0" target="n1"><data key="weight">)") +
                expected + "</data></edge></graph></graphml>");
    }
    // A float graph prints as the double graph holding the same values.
    MapperGraph<float> gf;
    MapperGraph<double> gd;
    gf.edges.push_back({0, 1, 1.0f / 3.0f, 1});
    // Widening the float quotient makes both graphs hold exactly the same value, not double's
    // closer approximation of 1/3.
    gd.edges.push_back({0, 1, double(1.0f / 3.0f), 1});
    EXPECT_EQ(export_to_json(gf), export_to_json(gd));
}

namespace {

// Decimal comma and digit grouping, for the global C++ locale.
struct CommaPunct : std::numpunct<char> {
    // An iostream using this facet writes 0.5 as "0,5". With grouping "\3" it writes 1000000 as
    // "1.000.000".
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

// SetUp exports the graph in the default locale, and each test then switches locales and expects
// byte-identical text. The id 1000000 and the overlap 1234 have four or more digits, so any digit
// grouping would show. The ASSERTs check that the reference itself has plain digits and a point
// decimal.
class GraphExportLocale : public ::testing::Test {
protected:
    void SetUp() override {
        g = graph<double>({{1000000, 3}, {1, 2}}, {{0, 1, 0.5, 1234}, {1, 0, 1.0 / 3.0, 1}});
        json = export_to_json(g);
        graphml = export_to_graphml(g);
        ASSERT_NE(json.find("\"id\":1000000,"), std::string::npos);
        ASSERT_NE(json.find("\"weight\":0.5,"), std::string::npos);
        ASSERT_NE(json.find("\"overlap_size\":1234}"), std::string::npos);
    }
    // Restores the global C++ locale first, then sets the C library back to "C". Setting the C
    // library is needed because a custom-facet locale carries no name to pass on to it. Without
    // this, later tests in the same process would run under a changed locale.
    void TearDown() override {
        std::locale::global(saved);
        std::setlocale(LC_ALL, "C");
    }

    // Initialised when the fixture is constructed, before SetUp or the test body, so it holds the
    // global locale as it was before any change.
    const std::locale saved = std::locale();
    MapperGraph<double> g;
    std::string json, graphml;
};

// Decimal comma and digit grouping in the global C++ locale (iostreams).
TEST_F(GraphExportLocale, CommaNumpunctInTheGlobalLocale) {
    // The locale takes ownership of the facet created with new (its reference count starts at
    // zero), so it is freed with the last locale copy.
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    EXPECT_EQ(export_to_json(g), json);
    EXPECT_EQ(export_to_graphml(g), graphml);
}

// A named comma-decimal locale also switches the C library's number
// formatting (printf); tested when the machine has one installed.
TEST_F(GraphExportLocale, NamedCommaDecimalLocale) {
    // Several spellings are tried because platforms name these locales differently. The first one
    // setlocale accepts is tested, and the test ends there. Only the C locale changes here; the
    // global C++ locale stays as it was.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        EXPECT_EQ(export_to_json(g), json) << name;
        EXPECT_EQ(export_to_graphml(g), graphml) << name;
        return;
    }
    GTEST_SKIP() << "no comma-decimal locale installed";
}

namespace {

// A graph whose ids are not its positions, with every kind of weight.
MapperGraph<double> scrambledGraph() {
    // Ids 10, 11, 12, 7 and 400 sit at positions 0 to 4, and node 400 has size 0. The edges bring
    // an infinite weight, a tiny 1e-7, a self-loop at position 3, and ends in both directions;
    // every end is in range.
    return graph<double>({{10, 3}, {11, 1}, {12, 2}, {7, 4}, {400, 0}},
                         {{2, 0, 0.5, 1},
                          {0, 1, 1.0 / 3.0, 1},
                          {3, 2, std::numeric_limits<double>::infinity(), 2},
                          {1, 3, 0.25, 1},
                          {4, 3, 1e-7, 1},
                          {3, 3, 1.0, 4}});
}

// One scanned tag. closing marks "</x>" and empty marks "<x/>"; attrs maps attribute names to
// their unescaped values.
struct Tag {
    std::string name;
    bool closing = false, empty = false;
    std::map<std::string, std::string> attrs;
};

// Splits the text into tags (the export writes no text between tags other
// than the data values) and fails the test on anything malformed.
std::vector<Tag> scanTags(const std::string& xml) {
    std::vector<Tag> tags;
    const std::regex attr(R"re(^\s+([A-Za-z_][\w.]*)="([^"<>&]*)")re");
    std::size_t pos = 0;
    // Text between tags, such as the weight values, is skipped because the search jumps straight
    // to the next '<'.
    while ((pos = xml.find('<', pos)) != std::string::npos) {
        const std::size_t end = xml.find('>', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated tag at " << pos;
            break;
        }
        std::string body = xml.substr(pos + 1, end - pos - 1);
        Tag t;
        // The leading slash is removed before the trailing one is checked, so each flag is judged
        // on what remains.
        if (!body.empty() && body[0] == '/') {
            t.closing = true;
            body.erase(0, 1);
        }
        if (!body.empty() && body.back() == '/') {
            t.empty = true;
            body.pop_back();
        }
        // find returns npos for a tag without attributes, and min clamps it to the body size.
        const std::size_t name_end = std::min(body.find(' '), body.size());
        t.name = body.substr(0, name_end);
        std::string rest = body.substr(name_end);
        std::smatch m;
        while (std::regex_search(rest, m, attr)) {
            // emplace does not overwrite: it reports false for a name already present, which flags
            // a repeated attribute.
            EXPECT_TRUE(t.attrs.emplace(m[1].str(), m[2].str()).second) << "repeated attribute " << m[1];
            rest = m.suffix();
        }
        EXPECT_TRUE(rest.empty()) << "unparsed attribute text: " << rest;
        tags.push_back(t);
        pos = end + 1;
    }
    return tags;
}

}  // namespace

// A careful XML check that needs no outside reader: tags nest, every node id
// is unique, every edge end names a node, every data key is declared for
// edges, and the key is declared before the graph.
TEST(GraphExport, GraphmlReferencesOnlyDeclaredNodesAndKeys) {
    const std::string xml = export_to_graphml(scrambledGraph());
    // open is a stack of unclosed tag names; each closing tag must match its top.
    std::vector<std::string> open;
    std::set<std::string> nodes, edge_keys;
    std::vector<std::pair<std::string, std::string>> ends;
    // Set once the graph opens and never cleared, so any key after it fails.
    bool in_graph = false;
    for (const Tag& t : scanTags(xml)) {
        if (t.closing) {
            ASSERT_FALSE(open.empty()) << "</" << t.name << "> closes nothing";
            EXPECT_EQ(open.back(), t.name);
            open.pop_back();
            continue;
        }
        if (t.name == "key") {
            EXPECT_FALSE(in_graph) << "key declared inside the graph";
            EXPECT_EQ(t.attrs.at("for"), "edge");
            EXPECT_EQ(t.attrs.at("attr.type"), "double");
            edge_keys.insert(t.attrs.at("id"));
        } else if (t.name == "graph") {
            in_graph = true;
        } else if (t.name == "node") {
            EXPECT_TRUE(nodes.insert(t.attrs.at("id")).second) << "duplicate node " << t.attrs.at("id");
        } else if (t.name == "edge") {
            ends.emplace_back(t.attrs.at("source"), t.attrs.at("target"));
        } else if (t.name == "data") {
            // The data tag has not been pushed yet, so the top of the stack is its direct parent.
            EXPECT_EQ(open.back(), "edge");
            EXPECT_EQ(edge_keys.count(t.attrs.at("key")), 1u) << "undeclared key " << t.attrs.at("key");
        }
        // Self-closing tags are never pushed, so they need no closing tag.
        if (!t.empty) open.push_back(t.name);
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(nodes, (std::set<std::string>{"n10", "n11", "n12", "n7", "n400"}));
    // Edge ends mapped from positions to ids in edge-list order. For example, {3,2} becomes n7 to
    // n12 and {4,3} becomes n400 to n7. Matching this list also proves that each end names a
    // declared node.
    const std::vector<std::pair<std::string, std::string>> want = {{"n12", "n10"}, {"n10", "n11"}, {"n7", "n12"},
                                                                   {"n11", "n7"},  {"n400", "n7"}, {"n7", "n7"}};
    EXPECT_EQ(ends, want);
}

// The texts read back by outside readers: networkx's read_graphml (which
// refuses an undeclared data key) and Python's json module in strict mode
// (no Infinity or NaN constants).  Needs the build's Python interpreter and
// networkx, which tools/env.sh installs into the test environment.
TEST(GraphExport, NetworkxAndStrictJsonReadTheTextsBack) {
#ifndef KELVO_TEST_PYTHON
    // The build defines KELVO_TEST_PYTHON as the interpreter path only when one is known.
    GTEST_SKIP() << "no Python interpreter known to this build";
#else
    const MapperGraph<double> g = scrambledGraph();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/kelvo_export_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The ofstream is a temporary destroyed at the end of the statement, so the file is flushed
    // and closed before its path is returned. Binary mode writes the text byte for byte.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    };
    // The script exits with 3 when networkx is missing, so that case can be told apart from a
    // failed check. parse_constant raises an error on Infinity, -Infinity or NaN. Each edge's ends
    // are put in name order and the edges are sorted, so the output does not depend on networkx's
    // edge order.
    const std::string script = write("read.py", R"py(
import json, sys
try:
    import networkx as nx
except ImportError:
    sys.exit(3)
g = nx.read_graphml(sys.argv[1])
print("nodes", " ".join(sorted(g.nodes)))
for u, v, d in sorted((min(a, b), max(a, b), d["weight"]) for a, b, d in g.edges(data=True)):
    print("edge", u, v, repr(d))
def refuse(name):
    raise ValueError("non-standard JSON constant " + name)
doc = json.loads(open(sys.argv[2]).read(), parse_constant=refuse)
ids = {n["id"] for n in doc["nodes"]}
assert all(e["source"] in ids and e["target"] in ids for e in doc["edges"]), doc
print("json", ",".join(f"{e['source']}-{e['target']}:{e['weight']}" for e in doc["edges"]))
)py");
    const std::string graphml = write("g.graphml", export_to_graphml(g));
    const std::string json = write("g.json", export_to_json(g));
    // 2>&1 sends Python's error output into the captured text, so a traceback is shown when the
    // status check fails.
    const std::string command =
        std::string("'") + KELVO_TEST_PYTHON + "' '" + script + "' '" + graphml + "' '" + json + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    // pclose returns the shell's wait status, which WIFEXITED and WEXITSTATUS decode.
    const int status = ::pclose(pipe);
    // Removing the directory before the status checks means their early returns leave no files
    // behind.
    std::filesystem::remove_all(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "networkx is not installed";
    // In the expected text, networkx reads weights as floats, so infinity prints as inf and 1 as
    // 1.0. JSON's null weight becomes None, and its 1 stays an integer. Names sort as strings, so
    // n400 comes before n7.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // networkx keeps each undirected edge once, ends sorted here by name.
    EXPECT_EQ(output,
              "nodes n10 n11 n12 n400 n7\n"
              "edge n10 n11 0.333333\n"
              "edge n10 n12 0.5\n"
              "edge n11 n7 0.25\n"
              "edge n12 n7 inf\n"
              "edge n400 n7 1e-07\n"
              "edge n7 n7 1.0\n"
              "json 12-10:0.5,10-11:0.333333,7-12:None,11-7:0.25,400-7:1e-07,7-7:1\n");
#endif
}
