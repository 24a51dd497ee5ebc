"""kestrel.sigil"""
