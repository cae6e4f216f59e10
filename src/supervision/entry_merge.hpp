// How the entries of several mails, or of one window, become the one mail that tells them: each
// DCU once, as it is now, with what came before it in the same mail.
#pragma once

#include <span>
#include <vector>

#include "supervision/notification_mail.hpp"

namespace ostiar::supervision {

// Whether `entry` collapses with a later entry of its DCU: anything about one DCU does, so that
// a mail tells each DCU once, as it is now. The start-up summary and messages have no DCU.
bool collapses(const Entry& entry);

// A later entry of the DCU of `kept` joins it, and its retry state stays. Changes run on: their
// first stays. Anything else (flapping, a reminder) makes the later entry the DCU's state now
// and what `kept` told a step of its past, the oldest steps past earlier_steps_kept counted.
void absorb(Entry& kept, const Entry& later);

// The entries of several mails as the one mail that tells them all, in their order: the entries
// of one DCU collapse into its first; the rest are kept as they are. One index serves all of
// `more`, so that the time is linear in what is merged.
std::vector<Entry> merge_entries(std::vector<Entry> into, std::span<std::vector<Entry>> more);

}  // namespace ostiar::supervision
