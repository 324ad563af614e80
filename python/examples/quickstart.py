"""The main job: loads the module and shows what it is."""
import qvbase._qvbase as qv

print("qvbase", qv.version())
