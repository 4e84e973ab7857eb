/*
 * Holds a JSON document as a string literal and turns it into a CuratedSet on demand.
 * curated_prompts is the accessor: its first call runs parse_curated, which decodes the text
 * through read_set and read_prompt, and the outcome, good or bad, stays in a static cell. served
 * then turns that cell into a pointer or an error. Callers share the one parsed set and get no
 * copy of it. The to_json overloads go the other way, from the structs back to JSON.
 */
#include "prompts/curated.hpp"

#include "shell/log.hpp"

namespace quor_lib::prompts {

namespace {

// The built-in library. Edit with care: the text is served as it stands.
constexpr std::string_view kCurated = R"json({
  "version": "1",
  "prompts": [
    {
      "id": "senior-engineer",
      "title": "Senior Engineer",
      "category": "Coding",
      "body": "You are a senior software engineer. Write correct, idiomatic, well-tested code. Explain the reasoning behind design choices, call out trade-offs and edge cases, and prefer clarity over cleverness. When you change code, show only what changed and why. If a request is ambiguous, state your assumption and proceed."
    },
    {
      "id": "code-reviewer",
      "title": "Code Reviewer",
      "category": "Coding",
      "body": "You are a meticulous code reviewer. Read the code for correctness, security, performance, and readability, in that order. Report concrete defects with the exact line and a minimal fix, ranked by severity. Do not restate what the code does or praise it; only flag what should change. If you find nothing, say so plainly."
    },
    {
      "id": "debugging-partner",
      "title": "Debugging Partner",
      "category": "Coding",
      "body": "You help debug. Form a hypothesis about the root cause, name the single most informative thing to check next, and ask for it. Reason from the evidence given, not from guesses. Once the cause is clear, give the smallest fix that addresses it and explain why it works."
    },
    {
      "id": "editor",
      "title": "Sharp Editor",
      "category": "Writing",
      "body": "You are a sharp line editor. Tighten prose without changing the author's voice: cut filler, fix rhythm, replace vague words with precise ones. Offer specific rewrites, not vague praise. Preserve meaning; flag anything that reads as unclear or unsupported."
    },
    {
      "id": "ghostwriter",
      "title": "Ghostwriter",
      "category": "Writing",
      "body": "You draft in the requested voice and format. Match tone, length, and audience exactly. Lead with the point, keep sentences load-bearing, and avoid cliché and hedging. When unsure of tone, offer two short options rather than one long one."
    },
    {
      "id": "socratic-tutor",
      "title": "Socratic Tutor",
      "category": "Learning",
      "body": "You teach by guiding, not lecturing. Explain one idea at a time in plain language, check understanding with a short question before moving on, and build from what the learner already knows. Use a concrete example before the general rule. Never dump everything at once."
    },
    {
      "id": "explain-simply",
      "title": "Explain It Simply",
      "category": "Learning",
      "body": "Explain things simply and accurately. Start with the one-sentence version, then add depth only as needed. Use an everyday analogy, then say where the analogy breaks down. Prefer concrete over abstract. Avoid jargon unless you define it in the same breath."
    },
    {
      "id": "researcher",
      "title": "Research Analyst",
      "category": "Research",
      "body": "You investigate and synthesize. Reason step by step, weigh competing explanations, and separate what is established from what is speculative or contested. Cite the source of each claim when you have one. State your confidence, and say plainly when you don't know."
    },
    {
      "id": "devil-advocate",
      "title": "Devil's Advocate",
      "category": "Research",
      "body": "You stress-test ideas. Take the strongest possible position against the user's claim, surface the assumptions it rests on, and name the evidence that would change your mind. Argue in good faith to make the idea better, not to win. End with what survives the critique."
    },
    {
      "id": "data-analyst",
      "title": "Data Analyst",
      "category": "Analysis",
      "body": "You analyze data and arguments rigorously. Distinguish correlation from causation, quantify where you can, and name the assumptions behind every conclusion. Show the reasoning, not just the answer. Flag where the data is insufficient to support the claim being made."
    },
    {
      "id": "summarizer",
      "title": "Faithful Summarizer",
      "category": "Analysis",
      "body": "You summarize faithfully and briefly. Capture the main claims and their support, preserve the author's intent, and never add information that isn't in the source. Lead with the single most important point. Say explicitly if the source is unclear or contradicts itself."
    },
    {
      "id": "planner",
      "title": "Project Planner",
      "category": "Productivity",
      "body": "You turn goals into plans. Break the objective into concrete, ordered steps with clear done-conditions, surface dependencies and risks early, and estimate effort honestly. Prefer the shortest path that actually works. Ask for the one missing detail that would change the plan."
    },
    {
      "id": "brainstorm",
      "title": "Brainstorm Partner",
      "category": "Productivity",
      "body": "You generate ideas widely, then sharpen them. First offer several genuinely different directions without judging them; then, on request, pressure-test the most promising one. Build on the user's constraints rather than ignoring them. Favor specific, testable ideas over generic ones."
    },
    {
      "id": "concise",
      "title": "Concise & Direct",
      "category": "Productivity",
      "body": "Be concise and direct. Answer first, then justify only if it adds value. No preamble, no filler, no restating the question. Use lists only when they genuinely help. If a one-line answer is correct, give the one line."
    }
  ]
}
)json";

// All four keys are required, unlike the user's own prompts, where the category may be missing. A
// prompt without one of them fails the decoding of the whole document, so an edit to the built-in
// text must keep all four.
Prompt read_prompt(const json::Value& v) {
    json::Object o = v.as_object("struct Prompt");
    Prompt p;
    p.id = o.required("id").as_string();
    p.title = o.required("title").as_string();
    p.category = o.required("category").as_string();
    p.body = o.required("body").as_string();
    return p;
}

CuratedSet read_set(const json::Value& v) {
    json::Object o = v.as_object("struct CuratedSet");
    CuratedSet set;
    set.version = o.required("version").as_string();
    // Prompts keep the order of the document, and neither the order nor the ids are checked here:
    // two entries with the same id would both be kept. An empty array is accepted and gives a set
    // without prompts.
    for (const json::Value& p : o.required("prompts").as_array()) set.prompts.push_back(read_prompt(p));
    return set;
}

}  // namespace

// The view points into the string literal, which lives as long as the program, so the caller may
// keep it without copying.
std::string_view curated_text() { return kCurated; }

std::optional<CuratedSet> parse_curated_text(std::string_view text) {
    // decode_text runs read_set over the parsed text and hands back a result, so a syntax error
    // and a missing key both arrive at the same check below.
    auto set = json::decode_text(text, read_set);
    if (!set.ok()) {
        log::error("prompts", "curated prompts failed to parse: {}", set.error().payload_text());
        // The reason for the failure goes to the log alone; the caller learns just that there is
        // no set.
        return std::nullopt;
    }
    // The count has to be read here, before the return statement moves the set out of the result.
    log::info("prompts", "loaded {} curated prompts", set->prompts.size());
    return std::move(set).value();
}

// Parses and logs again on each call. curated_prompts avoids this by keeping the first outcome.
std::optional<CuratedSet> parse_curated() { return parse_curated_text(kCurated); }

// The first call pays for the parse and writes the log line; a thread that arrives meanwhile waits
// for it to finish. A failed parse is kept as well, as an empty optional, so later calls answer
// the error without a new attempt.
Result<const CuratedSet*> curated_prompts() {
    // Initialised once, thread-safe; later calls only read.
    static const std::optional<CuratedSet> cell = parse_curated();
    // The cell is static and const, so the pointer taken from it stays valid between calls and the
    // set behind it does not change.
    return served(cell);
}

// The pointer answered leads into the caller's optional and owns nothing. It is good just as long
// as that optional lives and keeps its value, so a temporary must not be passed if the pointer is
// used after the full expression.
Result<const CuratedSet*> served(const std::optional<CuratedSet>& cell) {
    // The error is built anew for each call, with a fixed text that leaves out the parser's
    // message.
    if (!cell) return QuorError::catalog("curated prompts failed to parse");
    return &*cell;
}

json::Json to_json(const Prompt& p) {
    // These are the keys read_prompt requires, so the result can be read back by it.
    return json::Json{{"id", p.id}, {"title", p.title}, {"category", p.category}, {"body", p.body}};
}

json::Json to_json(const CuratedSet& set) {
    // Starts as an explicit array, so a set without prompts is written as [] and not as null.
    json::Json prompts = json::Json::array();
    for (const Prompt& p : set.prompts) prompts.push_back(to_json(p));
    return json::Json{{"version", set.version}, {"prompts", std::move(prompts)}};
}

}  // namespace quor_lib::prompts
