/*
 * Folds entries about the same DCU into one, keeping the newest state in front and the older ones
 * as steps of its past. merge_entries finds the entry already held for an id and hands both to
 * absorb, while entries without an id pass through untouched.
 */
#include "supervision/entry_merge.hpp"

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ostiar::supervision {

bool collapses(const Entry& entry) {
    return !entry.id.empty();
}

void absorb(Entry& kept, const Entry& later) {
    // A later entry that carries a past of its own cannot simply extend the run, or that past
    // would be lost.
    const bool plain = later.earlier.empty() && later.earlier_left_out == 0;
    if (kept.kind == MailKind::Change && later.kind == MailKind::Change && plain) {
        kept.last = later.last;
        kept.changes += later.changes;
        return;
    }
    // What `kept` told goes in before the later entry's own past, so the steps stay oldest first.
    kept.earlier.push_back({kept.kind, kept.first, kept.last, kept.changes});
    kept.earlier.insert(kept.earlier.end(), later.earlier.begin(), later.earlier.end());
    kept.earlier_left_out += later.earlier_left_out;
    if (kept.earlier.size() > earlier_steps_kept) {
        const auto over = static_cast<std::ptrdiff_t>(kept.earlier.size() - earlier_steps_kept);
        for (auto step = kept.earlier.begin(); step != kept.earlier.begin() + over; ++step) {
            // A dropped step counts by its changes: one that stood for 3 changes adds 3.
            kept.earlier_left_out += static_cast<std::size_t>(step->changes);
        }
        kept.earlier.erase(kept.earlier.begin(), kept.earlier.begin() + over);
    }
    kept.kind = later.kind;
    kept.subject = later.subject;
    kept.body = later.body;
    kept.line = later.line;
    kept.first = later.first;
    kept.last = later.last;
    kept.changes = later.changes;
}

std::vector<Entry> merge_entries(std::vector<Entry> into, std::span<std::vector<Entry>> more) {
    std::size_t total = into.size();
    for (const std::vector<Entry>& mail : more) {
        total += mail.size();
    }
    // Reserved first: the keys view the ids where they lie, and nothing may move them after.
    into.reserve(total);
    std::unordered_map<std::string_view, std::size_t> changes;
    for (std::size_t i = 0; i < into.size(); ++i) {
        if (collapses(into[i])) {
            changes.try_emplace(into[i].id, i);
        }
    }
    for (std::vector<Entry>& mail : more) {
        for (Entry& entry : mail) {
            if (!collapses(entry)) {
                into.push_back(std::move(entry));
                continue;
            }
            if (const auto held = changes.find(entry.id); held != changes.end()) {
                absorb(into[held->second], entry);
                continue;
            }
            into.push_back(std::move(entry));
            // The key must view the id in its new place, since `entry` has been moved from.
            changes.try_emplace(into.back().id, into.size() - 1);
        }
    }
    return into;
}

}  // namespace ostiar::supervision
