/*
 * Keeps a copied contract and an active flag. Activation first validates the contract itself, then
 * asks DeterminismEnforcer for violations, and the fail flag decides between throwing and marking
 * the context active. Moves hand both contracts and both flags to the target and clear the
 * source's flag, so only one object ends a given activation.
 */
#include "core/determinism/determinism_context.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/determinism/determinism_enforcer.hpp"

namespace kelvo::core {

DeterminismContext::DeterminismContext(const DeterminismContract& c) : contract_(c) { activateContract(); }

DeterminismContext::DeterminismContext(DeterminismContext&& other) noexcept
    : contract_(std::move(other.contract_)),
      activated_contract_(std::move(other.activated_contract_)),
      active_(other.active_),
      fail_on_non_deterministic_(other.fail_on_non_deterministic_) {
    // Clearing the source's flag stops its destructor from deactivating the moved-from object.
    other.active_ = false;
}

DeterminismContext& DeterminismContext::operator=(DeterminismContext&& other) noexcept {
    if (this == &other) return *this;
    // The old activation ends before its fields are overwritten.
    if (active_) deactivateContract();
    contract_ = std::move(other.contract_);
    activated_contract_ = std::move(other.activated_contract_);
    active_ = other.active_;
    fail_on_non_deterministic_ = other.fail_on_non_deterministic_;
    other.active_ = false;
    return *this;
}

DeterminismContext::~DeterminismContext() {
    if (active_) deactivateContract();
}

void DeterminismContext::activateContract() {
    activated_contract_ = contract_;
    if (contract_.isValid()) {
        const std::vector<std::string> violations = DeterminismEnforcer::getContractViolations(contract_);
        if (violations.empty()) {
            active_ = true;
            return;
        }
        if (fail_on_non_deterministic_)
            throw std::runtime_error("Cannot satisfy determinism contract: " + violations.front());
        active_ = true;
        return;
    }
    const std::vector<std::string> errors = contract_.validationErrors();
    if (fail_on_non_deterministic_) throw std::runtime_error("Invalid determinism contract: " + errors.front());
}

void DeterminismContext::deactivateContract() { active_ = false; }

}  // namespace kelvo::core
