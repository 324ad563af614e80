"""qvbase: an embedded SQL database whose every write is committed through a
replicated consensus log. The native binding lives in qvbase._qvbase."""
