"""Reading the JSON answers of cluster members, with the standard library
alone: a test reads an answer's fields only once it has checked "ok", and
fails with the answer itself; and a cluster is settled only once every
member follows one leader under one ballot."""


def ok(answer):
    """The answer once it says ok; otherwise the test fails with it."""
    assert answer.get("ok") is True, answer
    return answer


def refused(answer):
    """The answer once it says not ok, for the refusals a test expects."""
    assert answer.get("ok") is False, answer
    return answer


def ballot(status):
    b = status["ballot"]
    return b["round"], b["priority"], b["node"]


def settled_leader(statuses):
    """The leader that every status names, when each member follows it under
    its ballot; else None. A member's status shows the ballot of its own last
    candidacy: one above the leader's is a campaign the leader has not yet
    outbid (a member whose links came up late campaigns before it hears the
    leader), and the leader will run its election again above it, answering a
    write then in flight "ambiguous". A member that names no leader yet may
    still campaign."""
    if not statuses or not all(s.get("ok") is True for s in statuses):
        return None
    leaders = {s["leader"] for s in statuses}
    if len(leaders) != 1 or None in leaders:
        return None
    leader = leaders.pop()
    head = next((s for s in statuses if s["node_id"] == leader), None)
    if head is None or head["role"] != "leader":
        return None
    if any(s["role"] != "follower" or ballot(s) > ballot(head) for s in statuses if s is not head):
        return None
    return leader
