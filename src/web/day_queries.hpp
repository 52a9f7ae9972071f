#pragma once
// The web view's reads of the batch database: a day's stored batches, one
// batch with its crossings, and the daily summaries of a range of days, as
// JSON. Every call opens its own
// read-only connection, so a reader never holds up the service's writes for
// longer than one query, and never creates or changes a file. Any thread.
// A database that is not there yet reads as empty; one that cannot be read
// throws std::runtime_error with SQLite's reason.
#include <nlohmann/json.hpp>
#include <string>

#include "batch/batch_time.hpp"


// Days from `from` to `to` inclusive (both valid dates); negative when `to`
// is before `from`.
long days_between(const std::string& from, const std::string& to);

struct DayQuery {
    std::string db_path;
    std::string camera_name;
    std::string object_label;
};

// {"counting_date", "camera_name", "object_label", "total_count",
//  "total_batches", "batches": [{"batch_number", "count", "start_time",
//  "end_time", "duration_seconds", "health": {...} when recorded}]}
// Totals come from the daily summary, as the plant is paid on it.
nlohmann::json day_batches(const DayQuery& q, const std::string& date);

// One stored batch: {"counting_date", "batch_number", "count", "start_time",
//  "end_time", "duration_seconds", "outcome": "stored", "health": {...} when
//  recorded, "crossings_recorded", "crossings": [{"seq", "track_id",
//  "crossed_at", "score", "crop_file" (relative to OUTPUT_DIR, or null)}]}
// with the crossings in counting order; null when no such batch is stored. A
// database from before crossings were kept has "crossings_recorded" false.
nlohmann::json batch_detail(const DayQuery& q, const std::string& date, long long number);

// {"from", "to", "days": [{"counting_date", "total_count", "total_batches"}]}
// for the days that have a summary, oldest first.
nlohmann::json day_summaries(const DayQuery& q, const std::string& from, const std::string& to);
