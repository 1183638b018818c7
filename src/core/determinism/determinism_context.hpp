#pragma once
// Move-only guard holding a determinism contract and an active state.
#include "core/determinism/determinism_contract.hpp"

namespace kelvo::core {

/// Holds a contract and tries to activate it. Activation of a valid contract
/// makes the context active (also when the enforcer reports violations, unless
/// failing is requested); an invalid contract leaves the state unchanged.
/// With setFailOnNonDeterministic(true) the next activateContract() throws
/// instead. Activation installs nothing process-wide. Not synchronized.
class DeterminismContext {
public:
    /// Copies `c`, starts inactive with failing off, then activateContract()
    /// (which therefore never throws here on account of the contract).
    explicit DeterminismContext(const DeterminismContract& c);

    DeterminismContext(const DeterminismContext&) = delete;
    DeterminismContext& operator=(const DeterminismContext&) = delete;

    /// Takes over both contracts and both flags; the source becomes inactive.
    DeterminismContext(DeterminismContext&& other) noexcept;

    /// No-op on self-assignment; otherwise deactivates this context, takes
    /// over both contracts and flags, and makes the source inactive.
    DeterminismContext& operator=(DeterminismContext&& other) noexcept;

    /// Deactivates when active.
    ~DeterminismContext();

    /// Copies the contract into the activated snapshot, then:
    /// valid contract without violations -> active; with violations -> throws
    /// std::runtime_error "Cannot satisfy determinism contract: <first
    /// violation>" when failing is on (state unchanged), else active;
    /// invalid contract -> throws std::runtime_error "Invalid determinism
    /// contract: <first validation message>" when failing is on, else returns
    /// with the active state unchanged.
    void activateContract();

    /// Ends the active state.
    void deactivateContract();

    /// Whether the context is active.
    bool isActive() const { return active_; }

    /// The contract the context was built with.
    const DeterminismContract& contract() const { return contract_; }

    /// Stores whether activation failures throw; takes effect at the next
    /// activateContract().
    void setFailOnNonDeterministic(bool fail) { fail_on_non_deterministic_ = fail; }

private:
    DeterminismContract contract_;
    DeterminismContract activated_contract_;
    bool active_ = false;
    bool fail_on_non_deterministic_ = false;
};

}  // namespace kelvo::core
