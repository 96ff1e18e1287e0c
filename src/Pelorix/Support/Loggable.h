#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/logging/Logging.h"
#include "platform/dispatch/ThreadAnnotations.h"

namespace pelorix::sdk {

using LogLevel = platform::logging::Level;

// The package's one logger, label "PelorixSDK", made from the facade's handler factory on its first
// record and kept for the life of the process.
platform::logging::Logger& logger();

// The bare name of a type: no namespaces, template arguments in angle brackets ("Completer<TrackInfo>").
std::string bareTypeName(const std::type_info& type);

// Builds "<type>.<function> <message>" plus " [k: v, ...]" for non-empty metadata, and hands it to the
// package logger with the source taken from the file path. Nothing is built for a record below the
// handler's level.
void logRecord(std::string_view message, LogLevel level, const char* file, std::string_view typeName,
               const char* function, unsigned line, const std::map<std::string, std::string>& metadata);

// Whether a record of `level` would be written: a message that is costly to build (the text form of a
// schema message) is built only then.
bool isLogged(LogLevel level);

// Mixin of every object that logs. log() stamps the record with the object's dynamic type name, the
// calling function and the object's scoped metadata.
class Loggable {
public:
    virtual ~Loggable() = default;

    void log(std::string_view message = {}, LogLevel level = LogLevel::debug,
             const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
             unsigned line = __builtin_LINE()) const;

    // Sets (or, with no value, removes) one entry of the scoped metadata printed with every record.
    void setLoggerMetadata(std::optional<std::string> value, const std::string& key);
    std::map<std::string, std::string> scopedMetadata() const;

private:
    mutable platform::Mutex metadataMutex_;
    std::map<std::string, std::string> metadata_ GUARDED_BY(metadataMutex_);
};

// Logging for values (no identity, so no scoped metadata): the type is named by the caller.
template <class T>
void logFor(std::string_view message = {}, LogLevel level = LogLevel::debug, const char* file = __builtin_FILE(),
            const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE()) {
    static const std::string name = bareTypeName(typeid(T));
    logRecord(message, level, file, name, function, line, {});
}

}  // namespace pelorix::sdk
