/*
 * Inspects a std::exception_ptr by rethrowing it and matching on the type caught; a null pointer
 * is answered first, since rethrowing null is undefined.
 */
#include <string>

#include "platform/promises/PromiseError.h"

namespace platform::promises {

bool isTimedOut(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const PromiseTimedOut&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Reached by thrown values outside std::exception, such as an int.
        return "unknown error";
    }
}

}  // namespace platform::promises
