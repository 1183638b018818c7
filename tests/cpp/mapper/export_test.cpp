// JSON and GraphML text of Mapper graphs.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>

#include "mapper/graph_export.hpp"

using namespace kelvo::algorithms;

namespace {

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
TYPED_TEST_SUITE(GraphExportTest, Precisions);

TYPED_TEST(GraphExportTest, ExactTexts) {
    using T = TypeParam;
    struct Case {
        const char* name;
        MapperGraph<T> g;
        const char* json;
        const char* graphml;
    };
    const std::vector<Case> cases = {
        {"example", graph<T>({{0, 3}, {1, 2}}, {{0, 1, T(0.5), 1}}),
         R"({"nodes":[{"id":0,"size":3},{"id":1,"size":2}],"edges":[{"source":0,"target":1,"weight":0.5,"overlap_size":1}]})",
         R"(<graphml><graph edgedefault="undirected"><node id="n0"/><node id="n1"/><edge id="e0" source="n0" target="n1"><data key="weight">0.5</data></edge></graph></graphml>)"},
        {"empty", graph<T>({}, {}), R"({"nodes":[],"edges":[]})",
         R"(<graphml><graph edgedefault="undirected"></graph></graphml>)"},
        {"nodes without edges, empty node", graph<T>({{4, 0}, {5, 1}}, {}),
         R"({"nodes":[{"id":4,"size":0},{"id":5,"size":1}],"edges":[]})",
         R"(<graphml><graph edgedefault="undirected"><node id="n4"/><node id="n5"/></graph></graphml>)"},
        // ids as stored, edge ends as stored positions, edges numbered by position
        {"ids differ from positions", graph<T>({{10, 1}, {11, 1}, {12, 1}}, {{2, 0, T(1), 1}, {0, 1, T(1) / T(3), 7}}),
         R"({"nodes":[{"id":10,"size":1},{"id":11,"size":1},{"id":12,"size":1}],"edges":[{"source":2,"target":0,"weight":1,"overlap_size":1},{"source":0,"target":1,"weight":0.333333,"overlap_size":7}]})",
         R"(<graphml><graph edgedefault="undirected"><node id="n10"/><node id="n11"/><node id="n12"/><edge id="e0" source="n2" target="n0"><data key="weight">1</data></edge><edge id="e1" source="n0" target="n1"><data key="weight">0.333333</data></edge></graph></graphml>)"},
        {"number forms",
         graph<T>({}, {{0, 0, T(2) / T(3), 0},
                       {0, 0, T(0.00001), 18446744073709551615ull},
                       {0, 0, T(1234567), 0},
                       {0, 0, std::numeric_limits<T>::infinity(), 0}}),
         R"({"nodes":[],"edges":[{"source":0,"target":0,"weight":0.666667,"overlap_size":0},{"source":0,"target":0,"weight":1e-05,"overlap_size":18446744073709551615},{"source":0,"target":0,"weight":1.23457e+06,"overlap_size":0},{"source":0,"target":0,"weight":inf,"overlap_size":0}]})",
         R"(<graphml><graph edgedefault="undirected"><edge id="e0" source="n0" target="n0"><data key="weight">0.666667</data></edge><edge id="e1" source="n0" target="n0"><data key="weight">1e-05</data></edge><edge id="e2" source="n0" target="n0"><data key="weight">1.23457e+06</data></edge><edge id="e3" source="n0" target="n0"><data key="weight">inf</data></edge></graph></graphml>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_to_json(c.g), c.json);
        EXPECT_EQ(export_to_graphml(c.g), c.graphml);
    }
}

// Weights are printed as the %g conversion of the "C" locale prints them.
TEST(GraphExport, WeightsMatchPrintfG) {
    const double samples[] = {0.1, 1e-4, 9.9999949e-5, 123456, 999999.5, 1e6, 0.1f, 1.0f / 3.0f, 5e-324, 1.7e308, -0.0};
    for (double w : samples) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%g", w);
        MapperGraph<double> g;
        g.edges.push_back({0, 1, w, 1});
        EXPECT_EQ(
            export_to_graphml(g),
            std::string(
                R"(<graphml><graph edgedefault="undirected"><edge id="e0" source="n0" target="n1"><data key="weight">)") +
                expected + "</data></edge></graph></graphml>");
    }
    // A float graph prints as the double graph holding the same values.
    MapperGraph<float> gf;
    MapperGraph<double> gd;
    gf.edges.push_back({0, 1, 1.0f / 3.0f, 1});
    gd.edges.push_back({0, 1, double(1.0f / 3.0f), 1});
    EXPECT_EQ(export_to_json(gf), export_to_json(gd));
}

namespace {

// Decimal comma and digit grouping, for the global C++ locale.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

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
    void TearDown() override {
        std::locale::global(saved);
        std::setlocale(LC_ALL, "C");
    }

    const std::locale saved = std::locale();
    MapperGraph<double> g;
    std::string json, graphml;
};

// Decimal comma and digit grouping in the global C++ locale (iostreams).
TEST_F(GraphExportLocale, CommaNumpunctInTheGlobalLocale) {
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    EXPECT_EQ(export_to_json(g), json);
    EXPECT_EQ(export_to_graphml(g), graphml);
}

// A named comma-decimal locale also switches the C library's number
// formatting (printf); tested when the machine has one installed.
TEST_F(GraphExportLocale, NamedCommaDecimalLocale) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        EXPECT_EQ(export_to_json(g), json) << name;
        EXPECT_EQ(export_to_graphml(g), graphml) << name;
        return;
    }
    GTEST_SKIP() << "no comma-decimal locale installed";
}
