/*
 * Replays state-change rows in order and adds up, per DCU, the time it was down while this host
 * was both serving and running. Sweep::row passes each row to a handler that changes the shared
 * flags or one DCU's state; open starts a counted stretch and close ends it, cut to the period.
 * Rows before the period are replayed too, because they decide the state it begins in. finish
 * comes last, since it closes the stretches still open.
 */
#include "audit/downtime.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "audit/utc_text.hpp"

namespace ostiar::audit {

namespace {

// down outlives counting_since: when serving ends, the stretch closes but down stays set, so that
// serving again can reopen it.
struct DcuState {
    bool down = false;
    std::optional<core::UtcTime> counting_since;  // Down while served and running
    DcuDowntime total;
};

class Sweep {
  public:
    Sweep(core::UtcTime since, core::UtcTime until) : since_(since), until_(until) {}

    void row(const RowFields& fields, core::UtcTime time) {
        // Comes before the row is applied: if this row brings a DCU up, its stretch would be gone
        // before begin_period could count it.
        if (time >= since_) {
            begin_period();
        }
        const std::string_view kind = fields.text(Column::kind);
        if (kind == "dcu") {
            dcu_row(fields, time);
        } else if (kind == "lifecycle") {
            lifecycle_row(fields, time);
        }
    }

    std::vector<DcuDowntime> finish() {
        // Needed when no row reached since_; otherwise it does nothing.
        begin_period();
        std::vector<DcuDowntime> lines;
        for (auto& [id, state] : dcus_) {
            close(state, until_);
            if (state.total.down.count() > 0) {
                state.total.dcu = id;
                lines.push_back(state.total);
            }
        }
        // Equal times keep the map's order, by DCU id.
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.down > b.down; });
        return lines;
    }

  private:
    bool counts() const { return serving_ && running_; }

    // Adds the counted time up to `time`, within the period.
    void close(DcuState& state, core::UtcTime time) {
        if (!state.counting_since) {
            return;
        }
        // With a period of 10:00 to 11:00, a stretch from 09:50 to 10:20 adds 20 minutes; one from
        // 09:50 to 09:55 ends before begin and adds nothing.
        const core::UtcTime begin = std::max(*state.counting_since, since_);
        const core::UtcTime end = std::min(time, until_);
        if (end > begin) {
            state.total.down += std::chrono::duration_cast<std::chrono::milliseconds>(end - begin);
        }
        state.counting_since.reset();
    }

    // A DCU Down when the period begins is one outage of it.
    void begin_period() {
        if (std::exchange(period_begun_, true)) {
            return;
        }
        for (auto& [id, state] : dcus_) {
            if (state.counting_since) {
                ++state.total.outages;
            }
        }
    }

    void open(DcuState& state, core::UtcTime time) {
        if (state.down && counts() && !state.counting_since) {
            state.counting_since = time;
            // An earlier stretch is left to begin_period, which counts it if it is still open
            // then.
            if (time >= since_ && time < until_) {
                ++state.total.outages;
            }
        }
    }

    void set_serving(bool serving, core::UtcTime time) {
        if (serving == serving_) {
            return;
        }
        for (auto& [id, state] : dcus_) {
            close(state, time);
        }
        // Changes between the two loops because open reads it through counts(); when serving ends,
        // the second loop opens nothing.
        serving_ = serving;
        for (auto& [id, state] : dcus_) {
            open(state, time);
        }
    }

    void dcu_row(const RowFields& fields, core::UtcTime time) {
        // Applied before the result, so a down row that also says not serving opens no stretch.
        if (const auto serving = fields.number(Column::serving)) {
            set_serving(*serving != 0, time);
        }
        DcuState& state = dcus_[std::string(fields.text(Column::dcu))];
        const std::string_view result = fields.text(Column::result);
        if (result == "down" && !state.down) {
            state.down = true;
            open(state, time);
        } else if (result == "up") {
            close(state, time);
            state.down = false;
        }
    }

    void lifecycle_row(const RowFields& fields, core::UtcTime time) {
        const std::string_view action = fields.text(Column::action);
        const bool applied = fields.text(Column::result) == "applied";
        // A start that was not applied counts as a stop.
        if (action == "stop" || (action == "start" && !applied)) {
            for (auto& [id, state] : dcus_) {
                close(state, time);
            }
            running_ = false;
            return;
        }
        if (action == "start") {
            for (auto& [id, state] : dcus_) {
                close(state, time);
                // Without this, a later change to serving would reopen a stretch from before the
                // start.
                state.down = false;
            }
            running_ = true;
        }
        if (action == "serving") {
            set_serving(true, time);
        } else if (action == "standing by") {
            set_serving(false, time);
        } else if (const auto serving = fields.number(Column::serving)) {
            set_serving(*serving != 0, time);
        }
    }

    const core::UtcTime since_;
    const core::UtcTime until_;
    bool serving_ = true;  // until a row says otherwise
    bool running_ = true;
    bool period_begun_ = false;
    std::map<std::string, DcuState> dcus_;
};

}  // namespace

std::vector<DcuDowntime> downtime(std::span<const RowFields> rows, core::UtcTime since,
                                  core::UtcTime until) {
    Sweep sweep(since, until);
    for (const RowFields& row : rows) {
        // A row whose time does not parse is skipped whole.
        if (const auto time = parse_utc_text(row.text(Column::time))) {
            sweep.row(row, *time);
        }
    }
    return sweep.finish();
}

}  // namespace ostiar::audit
