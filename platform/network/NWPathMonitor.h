#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/ThreadAnnotations.h"
#include "platform/network/NetworkInterfaces.h"

namespace platform::network {

// One network interface of a path.
struct NWInterface {
    std::string name;
    InterfaceType type = InterfaceType::other;
    unsigned index = 0;

    // The interface's numeric address of the given family (AF_INET, AF_INET6) from getifaddrs; the
    // last matching entry wins; nothing when none matches or the list cannot be read.
    std::optional<std::string> address(int family) const;
    bool operator==(const NWInterface&) const = default;
};

std::string interfaceTypeName(InterfaceType type);

// A snapshot of the network path: whether it can be used, through which interfaces, via which
// gateways.
struct NWPath {
    enum class Status { satisfied, unsatisfied, requiresConnection };

    Status status = Status::unsatisfied;
    std::vector<NWInterface> availableInterfaces;
    std::vector<std::string> gateways;

    bool usesInterfaceType(InterfaceType type) const;
    std::string description() const;
    bool operator==(const NWPath&) const = default;
};

std::string statusName(NWPath::Status status);

// Where paths come from. The system source reads the interfaces and the default routes and watches
// rtnetlink for changes; tests install a ScriptedPathSource and set paths by hand.
class PathSource {
public:
    virtual ~PathSource() = default;
    virtual NWPath currentPath() = 0;
};

class SystemPathSource final : public PathSource {
public:
    NWPath currentPath() override;
    // The default routes' gateways and interfaces in the text of /proc/net/route (exposed for tests).
    static std::vector<std::pair<std::string, std::string>> defaultRoutes(const std::string& procNetRoute);
};

class ScriptedPathSource final : public PathSource {
public:
    explicit ScriptedPathSource(NWPath initial = {}) : path_(std::move(initial)) {}
    NWPath currentPath() override;
    // Replaces the path and tells every running monitor.
    void setPath(NWPath path);

private:
    platform::Mutex mutex_;
    NWPath path_ GUARDED_BY(mutex_);
};

// Reports the current path to its handler on its queue: once at start, then at every change.
class NWPathMonitor : public std::enable_shared_from_this<NWPathMonitor> {
public:
    static std::shared_ptr<NWPathMonitor> make();

    NWPath currentPath() const;
    void setPathUpdateHandler(std::function<void(const NWPath&)> handler);
    void start(std::shared_ptr<platform::dispatch::DispatchQueue> queue);
    void cancel();

    // The source every monitor reads; nullptr restores the system source. Tests only.
    static void setSource(std::shared_ptr<PathSource> source);
    static std::shared_ptr<PathSource> source();
    // Tells every running monitor to read its source again (each reports only a changed path).
    static void sourceChanged();

private:
    NWPathMonitor() = default;
    void report();

    mutable platform::Mutex mutex_;
    std::function<void(const NWPath&)> handler_ GUARDED_BY(mutex_);
    std::shared_ptr<platform::dispatch::DispatchQueue> queue_;
    std::optional<NWPath> last_ GUARDED_BY(mutex_);
    bool cancelled_ GUARDED_BY(mutex_) = false;
};

}  // namespace platform::network
