"""kestrel.quote"""
