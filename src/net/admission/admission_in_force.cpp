/*
 * Keeps one process-wide copy of the admission table behind a mutex; publishing replaces it whole,
 * and each reader gets its own copy.
 */
#include "net/admission/admission_in_force.hpp"

#include <mutex>

namespace ostiar::net {

namespace {

std::mutex table_mutex;
std::optional<AdmissionTable> published;  // guarded by table_mutex

}  // namespace

void publish_admission(const AdmissionTable& table) {
    std::lock_guard lock(table_mutex);
    published = table;
}

std::optional<AdmissionTable> admission_in_force() {
    std::lock_guard lock(table_mutex);
    return published;
}

}  // namespace ostiar::net
