#pragma once

#include <cstdint>

namespace pelorix::sdk {

// A test scenario the server can be asked to simulate.
class SimulateScenario {
public:
    enum class Kind { speakerUpdate, nodeFailure, migration, serverLeave };

    static SimulateScenario speakerUpdate(int64_t seconds) { return SimulateScenario(Kind::speakerUpdate, seconds); }
    static SimulateScenario nodeFailure() { return SimulateScenario(Kind::nodeFailure, 0); }
    static SimulateScenario migration() { return SimulateScenario(Kind::migration, 0); }
    static SimulateScenario serverLeave() { return SimulateScenario(Kind::serverLeave, 0); }

    Kind kind() const { return kind_; }
    // The seconds of speakerUpdate; 0 for the other cases.
    int64_t seconds() const { return seconds_; }

    bool operator==(const SimulateScenario&) const = default;

private:
    SimulateScenario(Kind kind, int64_t seconds) : kind_(kind), seconds_(seconds) {}
    Kind kind_;
    int64_t seconds_;
};

}  // namespace pelorix::sdk
