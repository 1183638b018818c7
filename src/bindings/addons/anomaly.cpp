// kelvo_addons.anomaly: the anomaly records, the five detectors and the
// process-wide AnomalyDetectionManager.  Records are owned by value by their
// Python objects; the detectors use a shared holder so that a detector handed
// out by the manager stays usable after the manager replaced it.  Record and
// detector arguments refuse None with TypeError.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analytics/anomaly/anomaly_manager.hpp"
#include "analytics/persistence_profile.hpp"
#include "bindings/addons/registrations.hpp"
#include "bindings/common/containers.hpp"

namespace py = pybind11;

namespace kelvo::bindings::addons {

namespace {

using kelvo::anomaly::AnomalyDetectionManager;
using kelvo::anomaly::BettiChangeDetector;
using kelvo::anomaly::LifetimeDriftDetector;
using kelvo::anomaly::MarketAnomalyDetector;
using kelvo::anomaly::OnlinePValueCalculator;
using kelvo::anomaly::PersistenceProfile;
using kelvo::anomaly::RegimeChangeDetector;
using ChangeConfig = BettiChangeDetector::ChangeConfig;
using ChangePoint = BettiChangeDetector::ChangePoint;
using TrendInfo = BettiChangeDetector::TrendInfo;
using DriftConfig = LifetimeDriftDetector::DriftConfig;
using DriftPoint = LifetimeDriftDetector::DriftPoint;
using MarketConfig = MarketAnomalyDetector::MarketConfig;
using AnomalyEvent = MarketAnomalyDetector::AnomalyEvent;
using PValueConfig = OnlinePValueCalculator::PValueConfig;
using RegimeConfig = RegimeChangeDetector::RegimeConfig;
using Regime = RegimeChangeDetector::Regime;
using RegimeChange = RegimeChangeDetector::RegimeChange;
using HMMModel = RegimeChangeDetector::HMMModel;
using AnomalyReport = AnomalyDetectionManager::AnomalyReport;

// A list-of-records field read as a new list of independent copies and
// assigned from any sequence of records (each item copied).
template <typename Record, typename Item>
void listOfRecordsProperty(py::class_<Record>& cls, const char* name, std::vector<Item> Record::*field) {
    // Both accessors capture the member pointer by value. The getter returns the vector by value,
    // so Python gets a list built from a fresh copy and edits to that list never reach the record.
    // The setter converts the whole sequence before it runs, so a wrong item raises TypeError and
    // leaves the field unchanged; only then is the new vector moved in.
    cls.def_property(
        name, [field](const Record& r) { return r.*field; },
        [field](Record& r, std::vector<Item> items) { r.*field = std::move(items); });
}

// Streaming form shared by the four detectors with an out-record: a default
// record goes in, (detected, copy of the record) comes out.
template <typename Out, typename Call>
std::pair<bool, Out> streamed(Call&& call) {
    // Value-initialised, so a record without a user-provided constructor starts with zeroed
    // scalars rather than indeterminate ones.
    Out out{};
    // The callable fills out through its reference and the flag is kept apart, so the record comes
    // back even when nothing was detected.
    const bool detected = call(out);
    // pybind11 converts the pair to a two-item tuple, and the record moves into a new Python
    // object that owns it by value.
    return {detected, std::move(out)};
}

// trainHmm, with a model too large for the machine's memory reported as the
// MemoryError of num_regimes, which sizes it (the library's allocation error
// carries no text).
HMMModel trainHmm(const RegimeChangeDetector& detector, const std::vector<std::vector<float>>& features,
                  const std::vector<std::int32_t>& regime_labels) {
    // Only std::bad_alloc is caught here; any other exception from trainHmm propagates with
    // pybind11's usual translation.
    try {
        // trainHmm is called on a const detector and returns its model by value, for the caller to
        // pass to predict_regimes_hmm.
        return detector.trainHmm(features, regime_labels);
    } catch (const std::bad_alloc&) {
        // The GIL is held while a bound function runs, so the Python error can be set directly;
        // the cast makes the value match %llu.
        PyErr_Format(PyExc_MemoryError, "num_regimes = %llu: the model's tables do not fit in memory",
                     static_cast<unsigned long long>(detector.config().num_regimes));
        // error_already_set carries the MemoryError just set back through pybind11 to the caller,
        // in place of the textless MemoryError that a bare bad_alloc would produce.
        throw py::error_already_set();
    }
}

}  // namespace

// Records and configs are registered before the detectors and the manager whose methods take or
// return them, so the signatures pybind11 builds at each def use the Python class names.
void register_anomaly(py::module_& m) {
    // Every field, counts included, is writable, so a profile can be assembled in Python;
    // assigning a histogram replaces the whole vector.
    py::class_<PersistenceProfile>(m, "PersistenceProfile")
        .def(py::init<>())
        .def_readwrite("num_bins", &PersistenceProfile::num_bins)
        .def_readwrite("total_pairs", &PersistenceProfile::total_pairs)
        .def_readwrite("birth_mean", &PersistenceProfile::birth_mean)
        .def_readwrite("death_mean", &PersistenceProfile::death_mean)
        .def_readwrite("persistence_mean", &PersistenceProfile::persistence_mean)
        .def_readwrite("birth_variance", &PersistenceProfile::birth_variance)
        .def_readwrite("death_variance", &PersistenceProfile::death_variance)
        .def_readwrite("persistence_variance", &PersistenceProfile::persistence_variance)
        .def_readwrite("birth_histogram", &PersistenceProfile::birth_histogram)
        .def_readwrite("death_histogram", &PersistenceProfile::death_histogram)
        .def_readwrite("persistence_histogram", &PersistenceProfile::persistence_histogram);

    // The config can be default-constructed and every field is writable, so Python builds it field
    // by field and then hands it to the BettiChangeDetector constructor.
    py::class_<ChangeConfig>(m, "ChangeConfig")
        .def(py::init<>())
        .def_readwrite("significance_level", &ChangeConfig::significance_level)
        .def_readwrite("min_window_size", &ChangeConfig::min_window_size)
        .def_readwrite("max_window_size", &ChangeConfig::max_window_size)
        .def_readwrite("enable_trend_detection", &ChangeConfig::enable_trend_detection)
        .def_readwrite("min_change_threshold", &ChangeConfig::min_change_threshold);

    // This is the record the Betti detector's detection calls produce; a default instance is also
    // what update_and_detect gives to the detector to fill.
    py::class_<ChangePoint>(m, "ChangePoint")
        .def(py::init<>())
        .def_readwrite("timestamp_ns", &ChangePoint::timestamp_ns)
        .def_readwrite("window_index", &ChangePoint::window_index)
        .def_readwrite("betti_before", &ChangePoint::betti_before)
        .def_readwrite("betti_after", &ChangePoint::betti_after)
        .def_readwrite("change_magnitude", &ChangePoint::change_magnitude)
        .def_readwrite("p_value", &ChangePoint::p_value)
        .def_readwrite("change_type", &ChangePoint::change_type);

    // This is the value analyze_trend returns; it also has a default constructor, so Python code
    // can build one by hand.
    py::class_<TrendInfo>(m, "TrendInfo")
        .def(py::init<>())
        .def_readwrite("is_trending", &TrendInfo::is_trending)
        .def_readwrite("trend_slope", &TrendInfo::trend_slope)
        .def_readwrite("trend_strength", &TrendInfo::trend_strength)
        .def_readwrite("trend_direction", &TrendInfo::trend_direction);

    // With the shared_ptr holder, a detector built in Python and one taken from the manager share
    // ownership in the same way, and the C++ object lives until its last holder is gone.
    py::class_<BettiChangeDetector, std::shared_ptr<BettiChangeDetector>>(m, "BettiChangeDetector")
        .def(py::init<const ChangeConfig&>(), py::arg("config").none(false))
        .def("detect_changes", &BettiChangeDetector::detectChanges, py::arg("betti_sequences"), py::arg("timestamps"),
             "Detect Betti number change points across sequences")
        .def("detect_single_change", &BettiChangeDetector::detectSingleChange, py::arg("betti_before"),
             py::arg("betti_after"), py::arg("timestamp_ns"), "Detect a single Betti change between two windows")
        .def(
            "update_and_detect",
            [](BettiChangeDetector& d, const std::vector<double>& betti, std::int64_t t) {
                // Capturing by reference is enough because the call finishes before the lambda
                // returns; betti is the vector pybind11 built from the Python argument.
                return streamed<ChangePoint>([&](ChangePoint& out) { return d.updateAndDetect(betti, t, out); });
            },
            py::arg("new_betti"), py::arg("timestamp_ns"), "Update and detect; returns (detected, change_point)")
        .def("compute_statistical_distance", &BettiChangeDetector::computeStatisticalDistance, py::arg("seq1"),
             py::arg("seq2"), "Compute statistical distance between two sequences")
        .def("compute_p_value", &BettiChangeDetector::computePValue, py::arg("seq1"), py::arg("seq2"),
             "Compute p-value for two sequences")
        .def("analyze_trend", &BettiChangeDetector::analyzeTrend, py::arg("betti_sequence"),
             "Analyze trend in a Betti sequence, returns TrendInfo");

    // This follows the same pattern as ChangeConfig: fields keep the C++ defaults until Python
    // sets them, before the config is passed to LifetimeDriftDetector.
    py::class_<DriftConfig>(m, "DriftConfig")
        .def(py::init<>())
        .def_readwrite("drift_threshold", &DriftConfig::drift_threshold)
        .def_readwrite("reference_window_size", &DriftConfig::reference_window_size)
        .def_readwrite("detection_window_size", &DriftConfig::detection_window_size)
        .def_readwrite("enable_adaptive_threshold", &DriftConfig::enable_adaptive_threshold)
        .def_readwrite("distance_metric", &DriftConfig::distance_metric)
        .def_readwrite("wasserstein_order", &DriftConfig::wasserstein_order);

    // Both lifetime fields are read-write vectors, so assigning a list replaces the stored
    // lifetimes as a whole.
    py::class_<DriftPoint>(m, "DriftPoint")
        .def(py::init<>())
        .def_readwrite("timestamp_ns", &DriftPoint::timestamp_ns)
        .def_readwrite("drift_score", &DriftPoint::drift_score)
        .def_readwrite("p_value", &DriftPoint::p_value)
        .def_readwrite("reference_lifetimes", &DriftPoint::reference_lifetimes)
        .def_readwrite("current_lifetimes", &DriftPoint::current_lifetimes)
        .def_readwrite("distance_value", &DriftPoint::distance_value)
        .def_readwrite("is_drift_detected", &DriftPoint::is_drift_detected);

    // Every method except update_and_detect is bound directly, so its Python signature follows the
    // C++ one with only the names added; num_projections = 100 is the one default added here.
    py::class_<LifetimeDriftDetector, std::shared_ptr<LifetimeDriftDetector>>(m, "LifetimeDriftDetector")
        .def(py::init<const DriftConfig&>(), py::arg("config").none(false))
        .def("detect_drift", &LifetimeDriftDetector::detectDrift, py::arg("lifetime_sequences"), py::arg("timestamps"),
             "Detect drift across lifetime sequences")
        .def("detect_single_drift", &LifetimeDriftDetector::detectSingleDrift, py::arg("reference_lifetimes"),
             py::arg("current_lifetimes"), py::arg("timestamp_ns"),
             "Detect a single drift event between two lifetime distributions")
        .def(
            "update_and_detect",
            [](LifetimeDriftDetector& d, const std::vector<float>& lifetimes, std::int64_t t) {
                // lifetimes are float on the C++ side, so Python floats are narrowed to single
                // precision on the way in.
                return streamed<DriftPoint>([&](DriftPoint& out) { return d.updateAndDetect(lifetimes, t, out); });
            },
            py::arg("new_lifetimes"), py::arg("timestamp_ns"),
            "Update and detect drift; returns (detected, drift_point)")
        .def("compute_sliced_wasserstein_distance", &LifetimeDriftDetector::computeSlicedWassersteinDistance,
             py::arg("dist1"), py::arg("dist2"), py::arg("num_projections") = 100,
             "Compute sliced Wasserstein distance between two distributions")
        .def("compute_emd_distance", &LifetimeDriftDetector::computeEmdDistance, py::arg("dist1"), py::arg("dist2"),
             "Compute Earth Mover's Distance between two distributions")
        .def("compute_kl_divergence", &LifetimeDriftDetector::computeKlDivergence, py::arg("dist1"), py::arg("dist2"),
             "Compute KL divergence between two distributions")
        .def("update_reference_distribution", &LifetimeDriftDetector::updateReferenceDistribution,
             py::arg("new_reference"), "Update the reference distribution")
        .def("reset_reference", &LifetimeDriftDetector::resetReference, "Reset the reference distribution");

    // This config can also be default-constructed; lookback_window, the thresholds and the three
    // enable flags keep their C++ defaults until Python assigns them.
    py::class_<MarketConfig>(m, "MarketConfig")
        .def(py::init<>())
        .def_readwrite("price_change_threshold", &MarketConfig::price_change_threshold)
        .def_readwrite("volume_spike_threshold", &MarketConfig::volume_spike_threshold)
        .def_readwrite("topology_anomaly_threshold", &MarketConfig::topology_anomaly_threshold)
        .def_readwrite("lookback_window", &MarketConfig::lookback_window)
        .def_readwrite("enable_volume_analysis", &MarketConfig::enable_volume_analysis)
        .def_readwrite("enable_price_analysis", &MarketConfig::enable_price_analysis)
        .def_readwrite("enable_topology_analysis", &MarketConfig::enable_topology_analysis);

    // Reading description or contributing_factors gives a new Python object each time, so changing
    // it in place leaves the event as it was; assign the field instead.
    py::class_<AnomalyEvent>(m, "AnomalyEvent")
        .def(py::init<>())
        .def_readwrite("timestamp_ns", &AnomalyEvent::timestamp_ns)
        .def_readwrite("anomaly_type", &AnomalyEvent::anomaly_type)
        .def_readwrite("anomaly_score", &AnomalyEvent::anomaly_score)
        .def_readwrite("p_value", &AnomalyEvent::p_value)
        .def_readwrite("description", &AnomalyEvent::description)
        .def_readwrite("contributing_factors", &AnomalyEvent::contributing_factors)
        .def_readwrite("is_critical", &AnomalyEvent::is_critical);

    // Python arguments keep the C++ order in every method, including update_and_detect, where the
    // timestamp comes first.
    py::class_<MarketAnomalyDetector, std::shared_ptr<MarketAnomalyDetector>>(m, "MarketAnomalyDetector")
        .def(py::init<const MarketConfig&>(), py::arg("config").none(false))
        .def("detect_anomalies", &MarketAnomalyDetector::detectAnomalies, py::arg("timestamps"), py::arg("prices"),
             py::arg("volumes"), py::arg("topological_features"), "Detect anomalies across market data sequences")
        .def("detect_single_anomaly", &MarketAnomalyDetector::detectSingleAnomaly, py::arg("timestamp_ns"),
             py::arg("price"), py::arg("volume"), py::arg("topological_features"), "Detect a single anomaly event")
        .def(
            "update_and_detect",
            [](MarketAnomalyDetector& d, std::int64_t t, double price, float volume,
               const std::vector<float>& features) {
                // volume is a float here, so a Python float is narrowed to single precision before
                // the detector sees it, while price stays double.
                return streamed<AnomalyEvent>(
                    [&](AnomalyEvent& out) { return d.updateAndDetect(t, price, volume, features, out); });
            },
            py::arg("timestamp_ns"), py::arg("price"), py::arg("volume"), py::arg("topological_features"),
            "Update and detect anomaly; returns (detected, anomaly_event)")
        .def("detect_price_anomaly", &MarketAnomalyDetector::detectPriceAnomaly, py::arg("current_price"),
             py::arg("price_history"), "Detect a price anomaly")
        .def("detect_volume_anomaly", &MarketAnomalyDetector::detectVolumeAnomaly, py::arg("current_volume"),
             py::arg("volume_history"), "Detect a volume anomaly")
        .def("detect_topology_anomaly", &MarketAnomalyDetector::detectTopologyAnomaly, py::arg("current_features"),
             py::arg("feature_history"), "Detect a topological anomaly")
        .def("detect_combined_anomaly", &MarketAnomalyDetector::detectCombinedAnomaly, py::arg("factor_scores"),
             py::arg("factor_names"), "Detect a combined anomaly from multiple factors")
        .def("update_normal_behavior", &MarketAnomalyDetector::updateNormalBehavior, py::arg("prices"),
             py::arg("volumes"), py::arg("topological_features"), "Update the baseline normal behavior model")
        .def("reset_normal_behavior", &MarketAnomalyDetector::resetNormalBehavior,
             "Reset the baseline normal behavior model");

    // This config can be default-constructed and written field by field, like the others, before
    // it reaches OnlinePValueCalculator.
    py::class_<PValueConfig>(m, "PValueConfig")
        .def(py::init<>())
        .def_readwrite("significance_level", &PValueConfig::significance_level)
        .def_readwrite("min_samples", &PValueConfig::min_samples)
        .def_readwrite("enable_fdr_control", &PValueConfig::enable_fdr_control)
        .def_readwrite("fdr_rate", &PValueConfig::fdr_rate);

    // Unlike the four other detectors, this one has no update_and_detect wrapper; every method is
    // bound directly, and confidence_level defaults to 0.95 on the Python side.
    py::class_<OnlinePValueCalculator, std::shared_ptr<OnlinePValueCalculator>>(m, "OnlinePValueCalculator")
        .def(py::init<const PValueConfig&>(), py::arg("config").none(false))
        .def("compute_p_value", &OnlinePValueCalculator::computePValue, py::arg("test_statistic"),
             py::arg("null_distribution"), "Compute a p-value against the null distribution")
        .def("compute_empirical_p_value", &OnlinePValueCalculator::computeEmpiricalPValue, py::arg("test_statistic"),
             py::arg("sample_distribution"), "Compute an empirical p-value from a sample distribution")
        .def("bonferroni_correction", &OnlinePValueCalculator::bonferroniCorrection, py::arg("p_values"),
             "Apply Bonferroni correction to multiple p-values")
        .def("benjamini_hochberg_fdr", &OnlinePValueCalculator::benjaminiHochbergFdr, py::arg("p_values"),
             "Apply Benjamini-Hochberg FDR correction")
        .def("update_null_distribution", &OnlinePValueCalculator::updateNullDistribution, py::arg("new_sample"),
             "Update the null distribution with a new sample")
        .def("update_sample_distribution", &OnlinePValueCalculator::updateSampleDistribution, py::arg("new_sample"),
             "Update the sample distribution with a new sample")
        .def("is_significant", &OnlinePValueCalculator::isSignificant, py::arg("p_value"),
             "Check if a p-value is significant")
        .def("multiple_testing_significance", &OnlinePValueCalculator::multipleTestingSignificance, py::arg("p_values"),
             "Test multiple p-values for significance")
        .def("compute_effect_size", &OnlinePValueCalculator::computeEffectSize, py::arg("sample_mean"),
             py::arg("null_mean"), py::arg("sample_std"), py::arg("null_std"),
             "Compute effect size between sample and null")
        .def("compute_confidence_interval", &OnlinePValueCalculator::computeConfidenceInterval, py::arg("samples"),
             py::arg("confidence_level") = 0.95, "Compute a confidence interval for a set of samples");

    // num_regimes is also the value named in the MemoryError that train_hmm raises when its model
    // cannot be allocated.
    py::class_<RegimeConfig>(m, "RegimeConfig")
        .def(py::init<>())
        .def_readwrite("regime_change_threshold", &RegimeConfig::regime_change_threshold)
        .def_readwrite("min_regime_duration", &RegimeConfig::min_regime_duration)
        .def_readwrite("enable_hmm_detection", &RegimeConfig::enable_hmm_detection)
        .def_readwrite("num_regimes", &RegimeConfig::num_regimes)
        .def_readwrite("transition_probability", &RegimeConfig::transition_probability);

    // A plain record with a default constructor; every field, timestamps and description included,
    // can be set from Python.
    py::class_<Regime>(m, "Regime")
        .def(py::init<>())
        .def_readwrite("regime_id", &Regime::regime_id)
        .def_readwrite("characteristic_features", &Regime::characteristic_features)
        .def_readwrite("stability_score", &Regime::stability_score)
        .def_readwrite("start_timestamp_ns", &Regime::start_timestamp_ns)
        .def_readwrite("end_timestamp_ns", &Regime::end_timestamp_ns)
        .def_readwrite("duration_points", &Regime::duration_points)
        .def_readwrite("description", &Regime::description);

    // This is also the record update_and_detect fills through streamed, so a default RegimeChange
    // is what comes back if the call leaves it untouched.
    py::class_<RegimeChange>(m, "RegimeChange")
        .def(py::init<>())
        .def_readwrite("timestamp_ns", &RegimeChange::timestamp_ns)
        .def_readwrite("from_regime_id", &RegimeChange::from_regime_id)
        .def_readwrite("to_regime_id", &RegimeChange::to_regime_id)
        .def_readwrite("change_confidence", &RegimeChange::change_confidence)
        .def_readwrite("transition_features", &RegimeChange::transition_features)
        .def_readwrite("change_description", &RegimeChange::change_description);

    // Every field is writable, so a model can be assembled or edited in Python and passed to
    // predict_regimes_hmm, whose model argument refuses None.
    py::class_<HMMModel>(m, "HMMModel")
        .def(py::init<>())
        .def_readwrite("emission_means", &HMMModel::emission_means)
        .def_readwrite("emission_covariances", &HMMModel::emission_covariances)
        .def_readwrite("transition_matrix", &HMMModel::transition_matrix)
        .def_readwrite("initial_probabilities", &HMMModel::initial_probabilities);

    // train_hmm goes through the local wrapper, which takes the detector by const reference and
    // adds the MemoryError text; the other methods are bound directly.
    py::class_<RegimeChangeDetector, std::shared_ptr<RegimeChangeDetector>>(m, "RegimeChangeDetector")
        .def(py::init<const RegimeConfig&>(), py::arg("config").none(false))
        .def("detect_regimes", &RegimeChangeDetector::detectRegimes, py::arg("topological_features"),
             py::arg("timestamps"), "Detect distinct regimes in topological feature sequences")
        .def("detect_regime_changes", &RegimeChangeDetector::detectRegimeChanges, py::arg("topological_features"),
             py::arg("timestamps"), "Detect regime change points")
        .def(
            "update_and_detect",
            [](RegimeChangeDetector& d, const std::vector<float>& features, std::int64_t t) {
                // new_features is copied into a vector<float>, narrowing each value, before
                // updateAndDetect sees it.
                return streamed<RegimeChange>([&](RegimeChange& out) { return d.updateAndDetect(features, t, out); });
            },
            py::arg("new_features"), py::arg("timestamp_ns"),
            "Update and detect regime change; returns (detected, regime_change)")
        .def("extract_regime_features", &RegimeChangeDetector::extractRegimeFeatures, py::arg("feature_window"),
             "Extract characteristic features from a window of topological features")
        .def("characterize_regime", &RegimeChangeDetector::characterizeRegime, py::arg("features"),
             "Characterize a regime based on its features")
        .def("train_hmm", &trainHmm, py::arg("features"), py::arg("regime_labels"),
             "Train a Hidden Markov Model on labeled regime data")
        .def("predict_regimes_hmm", &RegimeChangeDetector::predictRegimesHmm, py::arg("model").none(false),
             py::arg("features"), "Predict regimes using a trained HMM model");

    // The class object is kept in a name because listOfRecordsProperty returns nothing, so its
    // calls cannot join the .def chain.
    py::class_<AnomalyReport> report(m, "AnomalyReport");
    // The default constructor lets Python build an empty report and fill it through the properties
    // below.
    report.def(py::init<>());
    // These four lists use copy-returning properties, so report.betti_changes.append(x) changes
    // only the copy; new records must be assigned as a whole list.
    listOfRecordsProperty(report, "betti_changes", &AnomalyReport::betti_changes);
    listOfRecordsProperty(report, "drift_points", &AnomalyReport::drift_points);
    listOfRecordsProperty(report, "market_anomalies", &AnomalyReport::market_anomalies);
    listOfRecordsProperty(report, "regime_changes", &AnomalyReport::regime_changes);
    // The score and the summary need no list handling, so they stay plain read-write fields.
    report.def_readwrite("overall_anomaly_score", &AnomalyReport::overall_anomaly_score)
        .def_readwrite("summary_report", &AnomalyReport::summary_report);

    // The process-wide manager: no constructor, reached by reference only and
    // never deleted from Python.
    py::class_<AnomalyDetectionManager, std::unique_ptr<AnomalyDetectionManager, py::nodelete>>(
        m, "AnomalyDetectionManager")
        .def_static("instance", &AnomalyDetectionManager::instance, py::return_value_policy::reference,
                    "Get the global AnomalyDetectionManager singleton")
        .def("set_betti_detector_config", &AnomalyDetectionManager::setBettiDetectorConfig,
             py::arg("config").none(false), "Set the BettiChangeDetector configuration")
        .def("set_drift_detector_config", &AnomalyDetectionManager::setDriftDetectorConfig,
             py::arg("config").none(false), "Set the LifetimeDriftDetector configuration")
        .def("set_market_detector_config", &AnomalyDetectionManager::setMarketDetectorConfig,
             py::arg("config").none(false), "Set the MarketAnomalyDetector configuration")
        .def("set_pvalue_config", &AnomalyDetectionManager::setPvalueConfig, py::arg("config").none(false),
             "Set the OnlinePValueCalculator configuration")
        .def("set_regime_config", &AnomalyDetectionManager::setRegimeConfig, py::arg("config").none(false),
             "Set the RegimeChangeDetector configuration")
        .def("get_betti_detector", &AnomalyDetectionManager::getBettiDetector, "Get the BettiChangeDetector instance")
        .def("get_drift_detector", &AnomalyDetectionManager::getDriftDetector, "Get the LifetimeDriftDetector instance")
        .def("get_market_detector", &AnomalyDetectionManager::getMarketDetector,
             "Get the MarketAnomalyDetector instance")
        .def("get_pvalue_calculator", &AnomalyDetectionManager::getPvalueCalculator,
             "Get the OnlinePValueCalculator instance")
        .def("get_regime_detector", &AnomalyDetectionManager::getRegimeDetector,
             "Get the RegimeChangeDetector instance")
        .def("detect_all_anomalies", &AnomalyDetectionManager::detectAllAnomalies, py::arg("timestamps"),
             py::arg("prices"), py::arg("volumes"), py::arg("betti_sequences"), py::arg("lifetime_sequences"),
             py::arg("topological_features"), "Run all detectors and return a combined AnomalyReport")
        .def("generate_alerts", &AnomalyDetectionManager::generateAlerts, py::arg("report").none(false),
             "Generate alert strings from an AnomalyReport")
        .def("send_alerts", &AnomalyDetectionManager::sendAlerts, py::arg("alerts"), "Send alert strings");
}

}  // namespace kelvo::bindings::addons
