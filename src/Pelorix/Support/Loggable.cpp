/*
 * Composes log records and hands them to one process-wide logger. Loggable::log checks the
 * handler's level, gathers the object's type name and metadata, and passes them to logRecord,
 * which builds the text. Type names are demangled once and cached under a mutex shared by all
 * callers, while each object guards its metadata with a mutex of its own.
 */
#include "Pelorix/Support/Loggable.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace pelorix::sdk {

// The logger is never deleted, so a record written during static destruction still finds it.
platform::logging::Logger& logger() {
    static auto* instance = new platform::logging::Logger("PelorixSDK");
    return *instance;
}

namespace {

// Drops every "name::" qualifier, keeping template arguments: "a::b::C<x::D>" -> "C<D>".
std::string stripQualifiers(const std::string& name) {
    // `token` holds the identifier being read; "::" discards it and any other character flushes
    // it. In "a::b::C<x::D>", a, b and x are discarded, while "<" flushes C and ">" flushes D.
    std::string out;
    std::string token;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            token.clear();
            ++i;
            continue;
        }
        bool ident = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        if (ident) {
            token.push_back(c);
        } else {
            out += token;
            token.clear();
            out.push_back(c);
        }
    }
    out += token;
    // "(anonymous namespace)::X" leaves "(anonymous namespace)X": keep only what follows.
    const std::string anon = "(anonymous namespace)";
    for (size_t pos; (pos = out.find(anon)) != std::string::npos;) out.erase(pos, anon.size());
    return out;
}

}  // namespace

// Returns a copy, so no caller holds a reference into the cache after the lock is released.
std::string bareTypeName(const std::type_info& type) {
    static std::mutex mutex;
    static auto* cache = new std::unordered_map<std::type_index, std::string>();
    std::lock_guard lock(mutex);
    auto it = cache->find(type);
    if (it != cache->end()) return it->second;
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free. If it fails, the raw type name is
    // used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = stripQualifiers(status == 0 && demangled ? demangled.get() : type.name());
    cache->emplace(type, name);
    return name;
}

bool isLogged(LogLevel level) {
    auto handler = logger().handler();
    return handler && level >= handler->logLevel();
}

void logRecord(std::string_view message, LogLevel level, const char* file, std::string_view typeName,
               const char* function, unsigned line, const std::map<std::string, std::string>& metadata) {
    auto& log = logger();
    auto handler = log.handler();
    // Checked here too, because logFor and the multicast delegates call this function directly.
    if (!handler || level < handler->logLevel()) return;

    std::string text;
    text.reserve(typeName.size() + message.size() + 32);
    text.append(typeName).append(".").append(function ? function : "").append(" ").append(message);
    if (!metadata.empty()) {
        text.append(" [");
        bool first = true;
        for (const auto& [key, value] : metadata) {
            if (!first) text.append(", ");
            first = false;
            text.append(key).append(": ").append(value);
        }
        text.append("]");
    }
    std::string_view path = file ? file : "";
    // The source is the first path component: "Pelorix/Support/HTTP.cpp" gives "Pelorix", and a
    // null file or a path without a slash gives "n/a".
    auto slash = path.find('/');
    std::string source = slash == std::string_view::npos ? "n/a" : std::string(path.substr(0, slash));
    handler->log(level, text, source, file, function, line);
}

void Loggable::log(std::string_view message, LogLevel level, const char* file, const char* function,
                   unsigned line) const {
    auto handler = logger().handler();
    // Leaves before the type name lookup and the metadata copy, which both take a lock.
    if (!handler || level < handler->logLevel()) return;
    logRecord(message, level, file, bareTypeName(typeid(*this)), function, line, scopedMetadata());
}

void Loggable::setLoggerMetadata(std::optional<std::string> value, const std::string& key) {
    std::lock_guard lock(metadataMutex_);
    if (value) {
        metadata_[key] = std::move(*value);
    } else {
        metadata_.erase(key);
    }
}

// Returns a copy, so the metadata lock is not held while the handler writes the record.
std::map<std::string, std::string> Loggable::scopedMetadata() const {
    std::lock_guard lock(metadataMutex_);
    return metadata_;
}

}  // namespace pelorix::sdk
