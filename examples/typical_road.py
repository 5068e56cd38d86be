"""A walk along the typical road of tarvik, as far as it is built."""
import _tarvik

header = _tarvik.ZEBHeader(scanspline=4, nlines=3, scanlen=8, samplerate=250.0, tzero=100,
                           resolution=10.0, mode="echo", extra={"operator": "x", "gain": [1, 2]})
print("header:", header.json_str())
print("time axis (ns):", header.time())
