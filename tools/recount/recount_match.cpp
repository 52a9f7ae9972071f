/*
 * Pairs a batch's stored crossings with those of a recount when the offset between their two
 * clocks is at best roughly known. match_crossings gathers possible offsets, runs pair_up once for
 * each and keeps the pass with the most pairs, or on a tie the one with the smallest summed time
 * gap. Both lists must come in time order, since pair_up walks them forward once without sorting.
 * recording_name_time stands apart: it reads the batch number and time from a recording's name,
 * from which a caller can derive the estimated offset.
 */
#include "recount_match.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <regex>

#include "clock/local_time.hpp"

namespace {

// What one offset yields. Crossings outside the batch appear in `rows` but in none of the three
// counts.
struct Pass {
    double end = 0.0;
    std::vector<MatchRow> rows;
    size_t matched = 0;
    size_t stored_only = 0;
    size_t recount_only = 0;
    double gap = 0.0;  // summed over the matched pairs
};

// One pairing under `offset`: in order on both sides, a pair where the two
// times lie within the tolerance, otherwise the earlier one stands alone.
Pass pair_up(const std::vector<TimedCrossing>& stored, const std::vector<TimedCrossing>& recount,
             const MatchSettings& s, double offset) {
    Pass p;
    p.end = s.window_end;
    // Infinity stands for no board found near the end; the stored end then limits the batch.
    double board = std::numeric_limits<double>::infinity();
    for (double b : s.boards) {
        // With window_end 1001 and a tolerance of 0.5, a board from 999.5 to 1001.5 is taken, and
        // the first such one ends the search.
        const double t = offset + b;
        // A board ends the batch on both sides; the stored end is whole
        // seconds, so the board lies in the second before window_end.
        if (t >= s.window_end - 1.0 - s.tolerance && t <= s.window_end + s.tolerance) {
            board = b;
            p.end = t;
            break;
        }
    }
    std::vector<int> inside;
    std::vector<std::pair<double, MatchRow>> timed;
    for (size_t j = 0; j < recount.size(); ++j) {
        const double t = offset + recount[j].seconds;
        // A chicken in the board's own frame is the next batch's: boards count first.
        const bool before_end =
            std::isinf(board) ? t <= s.window_end + s.tolerance : recount[j].seconds < board;
        // Crossings outside go straight to the output rows, so they are listed but can never use
        // up a stored crossing.
        if (t >= s.window_start - s.tolerance && before_end) {
            inside.push_back(static_cast<int>(j));
        } else {
            timed.push_back({t, MatchRow{MatchKind::OutsideBatch, -1, static_cast<int>(j)}});
        }
    }
    size_t i = 0, k = 0;
    while (i < stored.size() || k < inside.size()) {
        const int j = k < inside.size() ? inside[k] : -1;
        if (i < stored.size() && j >= 0) {
            // Positive when the stored crossing is the later one. With tolerance 0.5, stored 10.0
            // and 12.0 against shifted 10.3, 11.0 and 12.1: the first two pair, 11.0 stands alone
            // because 12.0 is a full second later, then 12.0 pairs with 12.1.
            const double d = stored[i].seconds - (offset + recount[j].seconds);
            if (std::fabs(d) <= s.tolerance) {
                timed.push_back(
                    {stored[i].seconds, MatchRow{MatchKind::Matched, static_cast<int>(i), j}});
                ++p.matched;
                p.gap += std::fabs(d);
                ++i;
                ++k;
                continue;
            }
            if (d < 0) {
                timed.push_back(
                    {stored[i].seconds, MatchRow{MatchKind::StoredOnly, static_cast<int>(i), -1}});
                ++p.stored_only;
                ++i;
            } else {
                timed.push_back(
                    {offset + recount[j].seconds, MatchRow{MatchKind::RecountOnly, -1, j}});
                ++p.recount_only;
                ++k;
            }
        } else if (i < stored.size()) {
            timed.push_back(
                {stored[i].seconds, MatchRow{MatchKind::StoredOnly, static_cast<int>(i), -1}});
            ++p.stored_only;
            ++i;
        } else {
            timed.push_back({offset + recount[j].seconds, MatchRow{MatchKind::RecountOnly, -1, j}});
            ++p.recount_only;
            ++k;
        }
    }
    // The outside rows were added first, so sorting puts them in their place by time; at equal
    // times they stay ahead.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [t, row] : timed) p.rows.push_back(row);
    return p;
}

}  // namespace

MatchResult match_crossings(const std::vector<TimedCrossing>& stored,
                            const std::vector<TimedCrossing>& recount, const MatchSettings& s) {
    std::vector<double> candidates;
    // First in the list, so the estimate holds unless another offset does strictly better.
    if (s.anchored) candidates.push_back(s.estimate);
    // Without an estimate, the first crossings on both sides hold the offset:
    // a recording that misses more than that many is not this batch's.
    const size_t reach = s.anchored ? std::numeric_limits<size_t>::max() : 64;
    for (size_t i = 0; i < stored.size() && i < reach; ++i) {
        for (size_t j = 0; j < recount.size() && j < reach; ++j) {
            // The offset that lays this stored crossing exactly on this recounted one. With an
            // estimate, only offsets within its search range are tried.
            const double o = stored[i].seconds - recount[j].seconds;
            if (!s.anchored ||
                (o >= s.estimate - s.search_before && o <= s.estimate + s.search_after))
                candidates.push_back(o);
        }
    }
    // With no estimate and one side empty there is no pair to take an offset from; 0 still lets
    // one pass run, so the other side's crossings get their rows.
    if (candidates.empty())
        candidates.push_back(
            stored.empty() || recount.empty() ? 0.0 : stored[0].seconds - recount[0].seconds);

    bool have = false;
    Pass best;
    double best_offset = 0.0;
    for (double o : candidates) {
        Pass p = pair_up(stored, recount, s, o);
        // The margin of 1e-9 keeps mere rounding noise in the sums from replacing an earlier
        // candidate.
        if (!have || p.matched > best.matched ||
            (p.matched == best.matched && p.gap < best.gap - 1e-9)) {
            best = std::move(p);
            best_offset = o;
            have = true;
        }
    }
    MatchResult r;
    r.offset = best_offset;
    r.window_end = best.end;
    r.rows = std::move(best.rows);
    r.matched = best.matched;
    r.stored_only = best.stored_only;
    r.recount_only = best.recount_only;
    return r;
}

const char* match_kind_name(MatchKind kind) {
    switch (kind) {
        case MatchKind::Matched:
            return "matched";
        case MatchKind::StoredOnly:
            return "only in the stored batch";
        case MatchKind::RecountOnly:
            return "only in the recount";
        case MatchKind::OutsideBatch:
            return "outside the batch";
    }
    return "";
}

double recording_name_time(const std::string& file_name, double near, int* batch) {
    static const std::regex dated(
        R"(batch_(\d+)_\d{8}_(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)\.mp4)");
    static const std::regex name(R"(batch_(\d+)_(\d{4})(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)\.mp4)");
    std::smatch m;
    const bool exact = std::regex_match(file_name, m, dated);
    // A name of neither form leaves `*batch` untouched.
    if (!exact && !std::regex_match(file_name, m, name)) return -1.0;
    if (batch) *batch = std::stoi(m[1]);
    const auto at = [&](int day_shift) {
        const std::time_t t =
            local_time_of(std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]) + day_shift,
                          std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7]));
        return t == static_cast<std::time_t>(-1) ? -1.0 : static_cast<double>(t);
    };
    const double on_date = at(0);
    if (exact) return on_date;
    const double day_before = at(-1);
    if (on_date < 0 || day_before < 0) return -1.0;
    // In the second form the date may be a day later than the time belongs to. For a name at 23:30
    // and `near` at 23:29 the evening before, the day before is 60 s off and the written date
    // 86460 s, so the day before is returned.
    return std::abs(day_before - near) < std::abs(on_date - near) ? day_before : on_date;
}
