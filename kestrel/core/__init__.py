"""kestrel.core"""
