#include "app/session/outcomes.h"
#include <algorithm>
#include "base/json.h"

namespace {

// The engine's ends and what the front ends call them (the page's generated tables read these
// pairs too).
struct EngineOutcome {
    UpgradeOutcome engine;
    Outcome outcome;
};
constexpr EngineOutcome engineOutcomes[] = {
    {UpgradeOutcome::None, Outcome::None},
    {UpgradeOutcome::ClockFinished, Outcome::ClockFinished},
    {UpgradeOutcome::ClockFailed, Outcome::ClockFailed},
    {UpgradeOutcome::ClockNotConfirmed, Outcome::ClockNotConfirmed},
    {UpgradeOutcome::GpsFinished, Outcome::GpsFinished},
    {UpgradeOutcome::GpsFailed, Outcome::GpsFailed},
    {UpgradeOutcome::DataUnavailable, Outcome::DataUnavailable},
    {UpgradeOutcome::Closed, Outcome::Closed},
};

const char* scopeName(OutcomeScope scope) {
    switch (scope) {
        case OutcomeScope::Run: return "run";
        case OutcomeScope::Port: return "port";
        case OutcomeScope::RunOrPort: return "run, port";
        case OutcomeScope::Site: return "site";
    }
    return "";
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// The widest name, for the text's column.
size_t nameWidth() {
    size_t width = 0;
    for (const OutcomeRow& row : outcomeTable) width = std::max(width, std::string(row.name).size());
    return width;
}

}  // namespace

int exitStatusOf(Outcome outcome) {
    const int status = outcomeRow(outcome).exitStatus;
    return status == noExitStatus ? exit_status::failed : status;
}

Outcome outcomeOf(UpgradeOutcome outcome) {
    for (const EngineOutcome& pair : engineOutcomes)
        if (pair.engine == outcome) return pair.outcome;
    return Outcome::None;
}

std::string outcomesJson() {
    JsonArray statuses;
    for (const ExitStatusRow& row : exitStatusTable)
        statuses.add(JsonObject().add("status", row.status).add("meaning", row.meaning));
    JsonArray outcomes;
    for (const OutcomeRow& row : outcomeTable) {
        JsonObject object;
        JsonArray scopes;  // where the name appears: "run", "port" or both, "site"
        if (row.scope == OutcomeScope::RunOrPort) scopes.add("run").add("port");
        else scopes.add(scopeName(row.scope));
        object.add("name", row.name).add("scope", scopes);
        if (row.exitStatus == noExitStatus) object.add("exit", nullptr);
        else object.add("exit", row.exitStatus);
        object.add("done", row.done).add("nothing_sent", row.nothingSent).add("meaning", row.meaning);
        outcomes.add(object);
    }
    return JsonObject().add("exit_statuses", statuses).add("outcomes", outcomes).text();
}

std::string outcomesText() {
    std::string text = "Exit statuses:\n";
    for (const ExitStatusRow& row : exitStatusTable)
        text += "  " + padded(std::to_string(row.status), 5) + row.meaning + "\n";
    const size_t width = nameWidth();
    text += "\nOutcomes (EXIT -: the outcome alone does not decide the status; DONE: a rollout counts it done;\n"
            "SENT: the clock may have been sent something):\n";
    text += "  " + padded("NAME", width) + "  " + padded("SCOPE", 9) + "  EXIT  DONE  SENT  MEANING\n";
    for (const OutcomeRow& row : outcomeTable) {
        const std::string status = row.exitStatus == noExitStatus ? "-" : std::to_string(row.exitStatus);
        text += "  " + padded(row.name, width) + "  " + padded(scopeName(row.scope), 9) + "  " + padded(status, 4) +
                "  " + padded(row.done ? "yes" : "no", 4) + "  " + padded(row.nothingSent ? "no" : "yes", 4) + "  " +
                row.meaning + "\n";
    }
    return text;
}
