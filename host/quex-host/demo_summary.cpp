// quex-host demo: the human summary, read back from the JSON lines the demo kept.
//
// Reading the file rather than counting on the fly shows that the file holds what the summary
// tells: frames handed back and the metadata each engine put on them, audit entries by kind
// (engine state changes, engine metadata, camera events), plate hits and plates without a hit,
// the last statistics of each engine, and the camera probe. Engines are told apart by the
// "engine" member that the demo's engines give each item of their results. Runs on the main
// thread after every module is unloaded.
#include "demo.h"

#include "quex/json.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quexhost::demo {
namespace {

// Turns a null result, as for a value that is not a string, into "", so that callers can build a
// std::string from it or test its first character without a null check.
const char *text(const quex_json *value) {
	const char *t = quex_json_string_get(value);
	return t ? t : "";
}

// Follows `keys` down through nested objects. The test at the top of each round stops the walk at
// the first missing member, so one absent level gives null and callers need not check every step.
const quex_json *path(const quex_json *value, std::initializer_list<const char *> keys) {
	for (const char *key : keys) {
		if (!value)
			return nullptr;
		value = quex_json_object_get(value, key);
	}
	return value;
}

// The cut keeps the result at exactly `limit` bytes, dots included: with 100, a dump of 140 bytes
// becomes its first 97 and "...". `limit` must be at least 3, or the subtraction wraps round.
std::string compact(const quex_json *value, size_t limit = 100) {
	char *dump = quex_json_dump_string_format(value, QUEX_JSON_COMPACT);
	std::string out = dump ? dump : "";
	quex_json_free(dump);
	if (out.size() > limit)
		out = out.substr(0, limit - 3) + "...";
	return out;
}

// Fixed notation with rounding: 24.987 with 2 decimals gives "24.99", 1500 with 0 gives "1500".
std::string number(double value, int decimals) {
	char buf[64];
	snprintf(buf, sizeof buf, "%.*f", decimals, value);
	return buf;
}

// `frames` counts frames, not items: several items of one engine on the same frame add one. `last`
// is the compacted item read most recently.
struct EngineMetadata {
	unsigned frames = 0;
	std::string last;
};

// Filled in one pass by the tally functions and only read by the print functions. It holds copies
// of texts and no JSON values, because each line's value is released before the next line is read.
struct Tally {
	unsigned lines = 0, bad_lines = 0;
	std::map<std::string, unsigned> frames_by_stream;
	unsigned frames = 0, frames_with_metadata = 0;
	std::map<std::string, EngineMetadata> metadata;  // by engine
	unsigned unattributed_results = 0;
	unsigned state_changes = 0, metadata_records = 0, metadata_events = 0, camera_events = 0, other_entries = 0;
	std::vector<std::string> state_texts, camera_texts, hits, misses;
	std::map<std::string, std::string> stats_text;  // object id -> last STAT_VAE_STATS
	std::map<std::string, double> metrics;          // metric name -> last value
	std::vector<std::string> probes;
};

// One engine result object of a frame's metadata: its items name the engine.
void tally_result(Tally &t, const quex_json *result, std::map<std::string, bool> &seen) {
	// The list is borrowed from `result` and is not released here. A result without an object
	// under "list" falls through to the unattributed count.
	quex_json *list = quex_json_object_get(result, "list");
	bool attributed = false;
	if (quex_json_is_object(list)) {
		for (quex_json_iter *it = quex_json_object_iter(list); it; it = quex_json_object_iter_next(list, it)) {
			quex_json *item = quex_json_object_iter_value(it);
			const char *engine = quex_json_string_get(quex_json_object_get(item, "engine"));
			if (!engine)
				continue;
			// One item that names its engine is enough to make the whole result attributed; items
			// beside it without a name are passed over.
			attributed = true;
			EngineMetadata &m = t.metadata[engine];
			// `seen` belongs to the frame, not to this result. If a frame carries two results with
			// two items each, all from one engine, that engine's `frames` goes up by one and
			// `last` ends as the fourth item.
			if (!seen[engine]) {
				seen[engine] = true;
				++m.frames;
			}
			m.last = compact(item);
		}
	}
	if (!attributed)
		++t.unattributed_results;
}

void tally_frame(Tally &t, const quex_json *line) {
	++t.frames;
	// A line without a stream name is counted under the empty name, so the counts by stream still
	// add up to `frames`.
	++t.frames_by_stream[text(quex_json_object_get(line, "stream"))];
	const char *metadata = quex_json_string_get(quex_json_object_get(line, "metadata"));
	if (!metadata || !*metadata)
		return;
	// Counted before the text is parsed: metadata that is not valid JSON still makes this a frame
	// with metadata, but adds to no engine and not to the unattributed results.
	++t.frames_with_metadata;
	quex_json_error error{};
	// The metadata is a string inside the line that itself holds JSON, so it needs a parse of its
	// own and a release of its own below.
	quex_json *value = quex_json_load_string(metadata, &error);
	if (!value)
		return;
	std::map<std::string, bool> seen;
	// Metadata may be an array of results or a single result; both end in tally_result with the
	// same `seen`, which keeps the count per frame right.
	if (quex_json_is_array(value)) {
		for (size_t i = 0; i < quex_json_array_size(value); ++i)
			tally_result(t, quex_json_array_get(value, i), seen);
	} else {
		tally_result(t, value, seen);
	}
	quex_json_unref(value);
}

// Each audit line goes to exactly one of four counters: metadata records, state changes, camera
// events or other entries. print_audit relies on this when it adds them up for its total.
void tally_audit(Tally &t, const quex_json *line) {
	std::string record = text(quex_json_object_get(line, "type"));
	if (record == "metadata") {
		++t.metadata_records;
		// One record can stand for several events, so the events are summed apart from the
		// records: two records with 3 and 5 events give 2 records and 8 events.
		t.metadata_events += static_cast<unsigned>(quex_json_integer_get(quex_json_object_get(line, "events")));
		const quex_json *meta = path(line, {"metadata", "meta"});
		for (size_t i = 0; i < quex_json_array_size(meta); ++i) {
			const quex_json *cls = quex_json_object_get(quex_json_array_get(meta, i), "cls");
			const quex_json *hit = quex_json_object_get(cls, "LPR-WL");
			const char *message = text(path(cls, {"message", "text"}));
			// The hit is tested first, so an item with both members is listed as a hit only, and
			// one with neither is in no list. A hit reads like: AB123 in "staff" (97%): message.
			if (hit) {
				t.hits.push_back(std::string(text(quex_json_object_get(hit, "val"))) + " in \"" +
				                 text(quex_json_object_get(hit, "rule")) + "\" (" +
				                 text(quex_json_object_get(hit, "conf")) + "%): " + message);
			} else if (quex_json_object_get(cls, "LPR-plate")) {
				t.misses.push_back(message);
			}
		}
		return;
	}
	const quex_json *entry = quex_json_object_get(line, "entry");
	const quex_json *digest = path(entry, {"classifiers", "digest", "attrs"});
	// Both the action and the digest are needed, since the text is built from the digest. A status
	// change without one goes on to the tests below, and may end as a camera event or as another
	// entry.
	if (std::string(text(path(entry, {"classifiers", "action", "value"}))) == "status change" && digest) {
		++t.state_changes;
		std::string change = std::string(text(quex_json_object_get(digest, "vaeName"))) + " " +
		                     text(quex_json_object_get(digest, "statusOld")) + " -> " +
		                     text(quex_json_object_get(digest, "statusNew"));
		const char *reason = text(quex_json_object_get(digest, "reason"));
		// The reason is added only when there is one, as in "name stopped -> running (reason)".
		if (*reason)
			change += " (" + std::string(reason) + ")";
		t.state_texts.push_back(change);
	} else if (quex_json_integer_get(quex_json_object_get(line, "entry_kind")) == 3) {
		++t.camera_events;
		t.camera_texts.push_back(text(path(entry, {"v2", "classifiers", "message", "attrs", "text"})));
	} else {
		++t.other_entries;
	}
}

void tally_stats(Tally &t, const quex_json *line) {
	// Statistics lines come in two shapes: a named metric with a number, or a key with an id and a
	// text. A "metric" member decides for the first. Lines are read in file order and overwrite
	// the earlier value, so the last one stays.
	if (const char *metric = quex_json_string_get(quex_json_object_get(line, "metric"))) {
		t.metrics[metric] = quex_json_number_value(quex_json_object_get(line, "value"));
		return;
	}
	if (std::string(text(quex_json_object_get(line, "key"))) == "STAT_VAE_STATS")
		t.stats_text[text(quex_json_object_get(line, "id"))] = text(quex_json_object_get(line, "value"));
}

void tally_discovery(Tally &t, const quex_json *line) {
	// An error takes precedence: discovery_line can write an item and an error into the same line,
	// and then only the error is told.
	if (const char *error = quex_json_string_get(quex_json_object_get(line, "error"))) {
		t.probes.push_back(std::string("failed: ") + error);
		return;
	}
	std::string types;
	quex_json_error e{};
	// The attribute is a text that holds a JSON array, so it is parsed separately from the line.
	// The types are joined with commas, and the summary says "none" if nothing was found.
	quex_json *events = quex_json_load_string(text(path(line, {"attrs", "SENSOREVENTS"})), &e);
	for (size_t i = 0; i < quex_json_array_size(events); ++i)
		types += (types.empty() ? "" : ", ") + std::string(text(quex_json_object_get(quex_json_array_get(events, i), "type")));
	quex_json_unref(events);
	t.probes.push_back(std::string(text(quex_json_object_get(line, "vendor"))) + " " +
	                   text(quex_json_object_get(line, "model")) + ", firmware " +
	                   text(quex_json_object_get(line, "firmware")) + ", serial " +
	                   text(quex_json_object_get(line, "serial")) + "; event types: " +
	                   (types.empty() ? std::string("none") : types));
}

// Prints at most `limit` items and then how many were left out: 11 items with a limit of 8 give 8
// lines and "... and 3 more".
void list(std::FILE *to, const std::vector<std::string> &items, size_t limit = 8) {
	for (size_t i = 0; i < items.size() && i < limit; ++i)
		fprintf(to, "    %s\n", items[i].c_str());
	if (items.size() > limit)
		fprintf(to, "    ... and %zu more\n", items.size() - limit);
}

// Reads the run's JSON lines back into counts.
Tally read_lines(const std::string &path) {
	Tally t;
	// A file that cannot be opened ends the loop at once and gives a tally of zeros, with no error
	// raised.
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		++t.lines;
		quex_json_error error{};
		quex_json *value = quex_json_load_string(line.c_str(), &error);
		if (!value) {
			// A line that does not parse is counted and skipped, so the lines after it are still
			// read. Lines of an unknown kind count in `lines` alone.
			++t.bad_lines;
			continue;
		}
		std::string kind = text(quex_json_object_get(value, "kind"));
		if (kind == "frame")
			tally_frame(t, value);
		else if (kind == "audit")
			tally_audit(t, value);
		else if (kind == "stats")
			tally_stats(t, value);
		else if (kind == "discovery")
			tally_discovery(t, value);
		// Releases everything the tally functions looked at, so they must copy whatever they keep.
		quex_json_unref(value);
	}
	return t;
}

// The frames handed back and each engine's metadata; an engine that was set up but sent
// nothing is named too.
void print_frames(const Report &report, const Tally &t, std::FILE *to) {
	std::string streams;
	for (const auto &[stream, n] : t.frames_by_stream)
		streams += (streams.empty() ? "" : ", ") + stream + " " + std::to_string(n);
	fprintf(to, "Frames handed back: %u%s, %u with metadata\n", t.frames,
	        streams.empty() ? "" : (" (" + streams + ")").c_str(), t.frames_with_metadata);
	fprintf(to, "Metadata per engine\n");
	// Engines that were set up come first, in the report's order; those known only from the
	// metadata follow. This way neither a silent engine nor an unexpected one is missed.
	std::vector<std::string> engines = report.engines;
	for (const auto &[engine, m] : t.metadata)
		if (std::find(engines.begin(), engines.end(), engine) == engines.end())
			engines.push_back(engine);
	if (engines.empty())
		fprintf(to, "    no engine ran\n");
	for (const auto &engine : engines) {
		auto found = t.metadata.find(engine);
		if (found == t.metadata.end())
			fprintf(to, "    %-8s no metadata\n", engine.c_str());
		else
			fprintf(to, "    %-8s %u frames, last: %s\n", engine.c_str(), found->second.frames, found->second.last.c_str());
	}
	if (t.unattributed_results)
		fprintf(to, "    (%u result objects named no engine)\n", t.unattributed_results);
}

void print_audit(const Tally &t, std::FILE *to) {
	// The total counts metadata records, not the events in them.
	fprintf(to, "Audit entries: %u\n",
	        t.state_changes + t.metadata_records + t.camera_events + t.other_entries);
	fprintf(to, "  engine state change  %u\n", t.state_changes);
	list(to, t.state_texts);
	fprintf(to, "  engine metadata      %u (%u events)\n", t.metadata_records, t.metadata_events);
	fprintf(to, "  camera event         %u\n", t.camera_events);
	list(to, t.camera_texts);
	if (t.other_entries)
		fprintf(to, "  other                %u\n", t.other_entries);
	fprintf(to, "Plate hits: %zu\n", t.hits.size());
	list(to, t.hits);
	fprintf(to, "Plates without a hit: %zu\n", t.misses.size());
	list(to, t.misses);
}

// Each engine's last published statistics, with the counts published beside them. An analyzer
// publishes at the end of each statistics period: its frame counts are the totals from its start
// to the end of that period (the frames after it are in no publication), its rate and latency
// are that period's alone, and the line says so.
void print_statistics(const Tally &t, std::FILE *to) {
	fprintf(to, "Statistics\n");
	if (t.stats_text.empty())
		fprintf(to, "    none published\n");
	for (const auto &[id, stats] : t.stats_text) {
		quex_json_error error{};
		quex_json *value = quex_json_load_string(stats.c_str(), &error);
		// Statistics that are not a JSON object are shown as they came, so a plain status text is
		// not lost.
		if (!quex_json_is_object(value)) {
			fprintf(to, "    channel %s: \"%s\"\n", id.c_str(), stats.c_str());
			quex_json_unref(value);
			continue;
		}
		// Each member of the object is one engine: the key is its name, the value its statistics.
		for (quex_json_iter *it = quex_json_object_iter(value); it; it = quex_json_object_iter_next(value, it)) {
			const std::string engine = quex_json_object_iter_key(it);
			const quex_json *s = quex_json_object_iter_value(it);
			const quex_json *fps30 = quex_json_array_get(quex_json_object_get(s, "fps"), 0);
			// Metric names end in the engine's name, so the prefix "vae_frames_req_" and an engine
			// "abc" look up "vae_frames_req_abc". A metric that never came shows as "?", which
			// keeps it apart from a real 0.
			auto metric = [&](const char *prefix) {
				auto m = t.metrics.find(prefix + engine);
				return m == t.metrics.end() ? std::string("?") : number(m->second, 0);
			};
			std::string line = "channel " + id + " " + engine + ": " + text(quex_json_object_get(s, "status")) +
			                   ", restarts " + std::to_string(quex_json_integer_get(quex_json_object_get(s, "restarts")));
			// An uptime above 0 is taken as the sign that a period has been published; before that
			// the figures would be empty, so a note stands in their place.
			if (quex_json_integer_get(quex_json_object_get(s, "uptime_sec")) > 0)
				line += "; at the end of its last statistics period: uptime " +
				        std::string(text(quex_json_object_get(s, "uptime"))) + ", frames " + metric("vae_frames_req_") +
				        " asked / " + metric("vae_frames_analyzed_") + " analyzed since the start; in that period (" +
				        std::to_string(quex_json_integer_get(quex_json_object_get(fps30, "range"))) + " s): fps " +
				        number(quex_json_number_value(quex_json_object_get(fps30, "avg")), 2) + ", latency " +
				        std::to_string(quex_json_integer_get(quex_json_object_get(s, "avg_latency_us"))) + " us";
			else
				line += " (rates and counts come once a statistics period is over)";
			const char *reason = text(quex_json_object_get(s, "reason"));
			if (*reason)
				line += ", reason: " + std::string(reason);
			fprintf(to, "    %s\n", line.c_str());
		}
		quex_json_unref(value);
	}
}

}  // namespace

void print_summary(const Report &report, std::FILE *to) {
	// The whole file is read before anything is printed, so the run's lines must be written and
	// flushed by now.
	const Tally t = read_lines(report.json_path);

	fprintf(to, "quex-host demo: %.1f s\n", report.seconds);
	fprintf(to, "  directory:  %s\n", report.work_dir.c_str());
	fprintf(to, "  JSON lines: %s (%u lines%s)\n", report.json_path.c_str(), t.lines,
	        t.bad_lines ? (", " + std::to_string(t.bad_lines) + " not JSON").c_str() : "");
	fprintf(to, "  log:        %s\n", report.log_path.c_str());
	fprintf(to, "What ran\n");
	// The lists from the report get a limit of 32 instead of the usual 8, so that steps and
	// problems are less likely to be cut.
	list(to, report.ran, 32);

	print_frames(report, t, to);
	print_audit(t, to);
	print_statistics(t, to);
	fprintf(to, "Camera probe\n");
	if (t.probes.empty())
		fprintf(to, "    none\n");
	list(to, t.probes);
	// This section and the problems appear only when they have entries, unlike the camera probe,
	// which says "none".
	if (!report.unavailable.empty()) {
		fprintf(to, "Not available\n");
		list(to, report.unavailable, 32);
	}
	if (!report.problems.empty()) {
		fprintf(to, "Problems\n");
		list(to, report.problems, 32);
	}
	fflush(to);
}

}  // namespace quexhost::demo
