/*
 * Maps an exception that ends a program's body to one message and one exit status.
 */
#include "platform/main_errors.hpp"

#include <exception>
#include <iostream>
#include <new>

#include "common/error.hpp"

namespace talvo {

int runReportingErrors(const std::function<int()>& body) {
  try {
    return body();
  } catch (const InputError& e) {
    std::cout.flush();
    std::cerr << e.message() << std::flush;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, whose handler would otherwise take it.
    std::cout.flush();
    std::cerr << "Error: out of memory.\n" << std::flush;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n" << std::flush;
  }
  return kErrorStatus;
}

}  // namespace talvo
